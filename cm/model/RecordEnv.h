// The shared state of the central manager that its records reach: the
// start time, the active scheduler's type, the SYSPRIO expression, the class
// and job indexes, the inactive-job queue, the machine numbering and table,
// the user and group records, the reservation count, the floating resources
// and the fair-share inputs.
//
// Each central manager state works in one (cmState::env()); the records
// reach it through their owner (a step through its job, a machine or a
// reservation through the environment it was made in).  A record the
// library makes (decoded off the wire, made for a machine index) is made by
// the record makers of the state the making thread works for
// (cmState::record_makers()), in that state's environment.
//
// What a record asks of the state above it (job keys, the idle-machine
// view, the reservation index, a torus partition's state, the orders a
// reservation sends) goes through RecordQueries: the state installs its
// answers there (RecordEnv::queries), and with none installed a record
// acts as it does without a central manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/Configuration.h"
#include "index/BTreeManager.h"
#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "model/Machine.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"

class cmMachine;
class cmReservation;
class cmStep;
class cmVxMachine;
class EXPR;
class Reservation;
class TopDog;

// What the records ask of the scheduler's placement: a top dog's reserved
// start time.  The scheduler installs it (RecordEnv::placement) when it makes
// its first top dog.
class PlacementQueries {
public:
    virtual ~PlacementQueries() = default;
    virtual long top_dog_start(const TopDog* td) = 0;
};

// The scheduler types, as RecordEnv::scheduler_type holds them.
namespace scheduler_kind {
constexpr int32_t HOLD_AND_DEFER = 0;
constexpr int32_t BACKFILL = 1;
constexpr int32_t API = 2;
}  // namespace scheduler_kind

// What the records ask of the world above them.  Each answer is what the
// central manager's state gives while there is one; without a state the
// answers are the "none" of each call.
// A user's ("USER_<name>") or group's ("GROUP_<name>") used shares as the
// steps read them, answered by the fair-share table the state installs
// (state/ports/FairSharePort.h).
class FairShareUsage {
public:
    virtual ~FairShareUsage() = default;
    // The used shares of the key's record (and its used torus shares in
    // vx_used), brought up to date first; 0 and 0 for a key the table does
    // not hold.
    virtual int get_used_shares(const string& key, int& vx_used) = 0;
};

class RecordQueries {
public:
    virtual ~RecordQueries() = default;
    // Whether there is a state to ask.
    virtual bool has_state() = 0;
    // A new job key (JobKeys::KEYS_EXHAUSTED when none is left) and the
    // release of the step's key.
    virtual int create_job_key() = 0;
    virtual void release_job_key(cmStep* step) = 0;
    // The scheduler's count of idle machines; null without a scheduler.
    virtual ResourceAmount<int>* idle_machines() = 0;
    // The index of every reservation by identifier; null without a state.
    virtual BTreeManager<cmReservation, string>* reservation_index() = 0;
    // The state of the torus partition with the identifier (0 free), -1 for
    // one the partition manager does not know; -2 without a partition
    // manager.
    virtual int partition_state(const string& partition) = 0;
    // The central manager's torus machine; null when there is none.
    virtual cmVxMachine* torus_machine() = 0;
    // The reservation's data and its removal, to its scheduling daemon.
    virtual void reservation_data(cmReservation* r) = 0;
    virtual void reservation_remove(Reservation* r) = 0;
    // Writes the reservation's record to the central manager's journal:
    // true once it is on disk (or when none is kept).
    virtual bool journal_reservation(cmReservation*) { return true; }
    // Moves a held-back step into the queues; 1 when it is queued then.
    virtual int readmit_held_back(cmStep* step) = 0;
    // Preempts the steps that invade the reservation at its setup (with the
    // configured method) and answers the identifiers of the nonpreemptable
    // invading steps, each followed by a line end; without a scheduler
    // that preempts, nothing is preempted and the answer is empty.
    virtual string preempt_invading_steps(cmReservation*) { return string(); }
    // A mail to the users named (blank-separated) through the mail program.
    virtual void send_mail(const string& recipients, const string& subject, const string& body) {
        (void)recipients, (void)subject, (void)body;
    }
};

class RecordEnv {
public:
    RecordEnv();
    ~RecordEnv();
    RecordEnv(const RecordEnv&) = delete;
    RecordEnv& operator=(const RecordEnv&) = delete;

    // Whole seconds of time() when the central manager started.
    int32_t start_time;
    // 1 the backfill scheduler, 2 the external scheduler, 0 hold-and-defer.
    int32_t scheduler_type;
    // The cluster's SYSPRIO expression (owned by whoever set it); null
    // makes every step's SYSPRIO 0 after the evaluation-failure line.
    EXPR* sysprio;
    // The daemon's name as catalogue messages print it.
    string daemon_name;

    BTreeManager<ClassRec, char> classpath;
    BTreeManager<cmJob, string> jobpath;
    // The inactive-job queue; null while there is none.
    TimeDelayQueue* inactive_queue;

    // The machine numbering.  The table grows whenever a connection makes
    // the record of a new peer, so it is read only under
    // machine_number_lock (numbered_machines takes a copy).
    Semaphore machine_number_lock;
    // Written under machine_number_lock; the scheduler reads it (the size
    // of its machine bit sets) without the lock.
    std::atomic<int32_t> next_machine_number;
    Vector<cmMachine*> machine_table;
    // The numbered machines, in number order (the slots of machines gone
    // left out).  Machine records live as long as the process.
    std::vector<cmMachine*> numbered_machines();

    // The steps taken in so far; a step's sequence number is its place.
    std::atomic<unsigned int> steps_taken_in{0};

    // The index the state's machine records are found in by name: every
    // machine look-up of the state, its requests and its peers goes here,
    // and the library's decoders enter the machines they make for the state
    // here (EnvRecordMakers::machine_index).  Whoever builds the state
    // installs it: the daemon the process's index, the replay and tests
    // their own; a new environment starts with the process's.
    MachineIndex* machines;

    // The configuration the state works under (config/Configuration.h):
    // its cluster record and stanzas.  Whoever builds the state installs it
    // (the daemon the process's, a trace replay its own); the process's
    // until then.  It outlives the environment.
    Configuration* configuration;
    Configuration& config() const { return *configuration; }
    QwCluster* cluster() const { return configuration->cluster(); }

    // The state's answers to the records; null: there is no state.
    RecordQueries* queries = nullptr;
    // The scheduler's answers; null until it has made a top dog.
    PlacementQueries* placement = nullptr;

    // Fair share.  The processor seconds of one share follow the processor
    // total (added to under fair_share_lock); machines' updates change them
    // beside the readers.
    bool fair_share_on;
    std::atomic<double> cpu_per_share;
    std::atomic<double> cnode_seconds_per_share;
    std::atomic<int32_t> number_of_processors;
    std::mutex fair_share_lock;
    // The central manager's fair-share table as the steps' used shares are
    // read from it (a key the table does not hold gives 0 and 0).  The
    // state registers the table installed in it; null: no table, every
    // used share is 0.
    FairShareUsage* fair_share_usage;

    // The reservations counted against the cluster's MAX_RESERVATIONS: each
    // one made or adopted counts until it is cancelled or complete (the
    // users' and groups' own counts are in their records).
    std::atomic<int32_t> cur_total_reservations{0};

    // The cluster's floating resources (model/Consumables.h), put in force
    // from the configuration the state reads.
    FloatingTable floating;

    // Find-or-create the user and group records.
    UserRec* do_get_user(const char* name);
    GroupRec* do_get_group(const char* name);
    // Calls fn on every user (group) record, in name order.  The records
    // live as long as the process; fn runs without the records' map lock,
    // so it may look records up itself.
    void for_each_user(const std::function<void(UserRec&)>& fn);
    void for_each_group(const std::function<void(GroupRec&)>& fn);

private:
    std::mutex users_lock_;
    std::map<std::string, UserRec*> users_;
    std::map<std::string, GroupRec*> groups_;
};
