// The shared state of the central manager that its records reach: the
// start time, the active scheduler's type, the SYSPRIO expression, the class
// and job indexes, the inactive-job queue, the machine numbering and table,
// the user and group records and the fair-share inputs.
//
// The process object owns the one instance (record_env()) and fills it at
// construction and configuration; tests fill it directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/BTreeManager.h"
#include "util/QwString.h"
#include "util/Vector.h"

class cmFairShareHashtable;
class cmMachine;
class EXPR;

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
    int32_t next_machine_number;
    Vector<cmMachine*> machine_table;
    // The numbered machines, in number order (the slots of machines gone
    // left out).  Machine records live as long as the process.
    std::vector<cmMachine*> numbered_machines();

    // Fair share.  The processor seconds of one share follow the processor
    // total (cmFairShare::addProcessors, under fair_share_lock); machines'
    // updates change them beside the readers.
    bool fair_share_on;
    std::atomic<double> cpu_per_share;
    std::atomic<double> cnode_seconds_per_share;
    std::atomic<int32_t> number_of_processors;
    std::mutex fair_share_lock;
    // The central manager's fair-share table, which the steps' used shares
    // are read from (cmFairShareHashtable::get_used_shares; a key the table
    // does not hold gives 0 and 0).  The state registers its own table;
    // null: no table, every used share is 0.
    cmFairShareHashtable* fair_share_table;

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

RecordEnv& record_env();
