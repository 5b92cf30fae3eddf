/*
 * Holds the central manager's shared state together: it builds and tears down the state object,
 * answers the questions of the records in its environment, and keeps the numbers, journal notes
 * and priorities that outlast a single request. Record makers and queries are small adapters that
 * pass calls on to the state that created them. Work arrives through request_cycle, which marks,
 * taps or posts; a tap either wakes the dispatch event or applies the pending jobs and status
 * updates on the calling thread. "Update Queues" guards that work, while reservation numbers and
 * reservation memory have mutexes of their own. Timers have to be stopped before any other part is
 * torn down.
 */
#include "state/cmState.h"
#include "model/EnvRecordMakers.h"
#include "state/ReservationNumberFile.h"
#include "state/FavouredUsers.h"
#include "model/UserRec.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "model/ClassRec.h"
#include "model/cmReservation.h"
#include "model/Reservation.h"
#include "model/CmClock.h"
#include "state/Outbound.h"
#include "model/RecordEnv.h"
#include "state/ports/SchedulerPort.h"
#include "state/ports/FairSharePort.h"
#include "state/ports/MachineEvents.h"
#include "state/ports/PartitionManager.h"
#include "state/ports/StartCoordinator.h"
#include "config/Keywords.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "config/QwConfig.h"
#include "model/Machine.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "index/BTree.h"

cmState* cmState::thecm = nullptr;

namespace {

// The state's records as the library makes them: numbered and kept in the
// state's environment.
class StateRecordMakers : public EnvRecordMakers {
public:
    explicit StateRecordMakers(RecordEnv& env) : env_(env) {}
    RecordEnv& env() const override { return env_; }
    // A step is constructed without an environment and gets it on the next line, whereas cmJob and
    // cmMachine take theirs in the constructor. The assignment has to stay ahead of any use of the
    // step that reads its environment.
    Step* make_step() override {
        cmStep* step = new cmStep();
        step->env_ = &env_;
        return step;
    }
    Job* make_job() override { return new cmJob(&env_); }
    Machine* make_machine() override { return new cmMachine(env_); }

private:
    RecordEnv& env_;
};

// The records' questions, answered by the state that installed them.
class StateQueries : public RecordQueries {
public:
    explicit StateQueries(cmState& state) : state_(state) {}
    bool has_state() override { return true; }
    int create_job_key() override { return state_.createJobKey(); }
    void release_job_key(cmStep* step) override { state_.getJobKey(step); }
    // Null means that no scheduler is installed, so the caller has to test the pointer. The amount
    // belongs to the scheduler and goes away when the state deletes it.
    ResourceAmount<int>* idle_machines() override {
        return state_.scheduler ? &state_.scheduler->idle_machines() : nullptr;
    }
    BTreeManager<cmReservation, string>* reservation_index() override { return &state_.global_reservation_path; }
    // Answers -2 when there is no partition manager, so a caller must expect that value besides
    // the ones the manager returns.
    int partition_state(const string& partition) override {
        return state_.vx_part_manager ? state_.vx_part_manager->partitionState(partition) : -2;
    }
    cmVxMachine* torus_machine() override { return static_cast<cmVxMachine*>(state_.vx_machine); }
    void reservation_data(cmReservation* r) override { state_.outbound().reservation_data(r); }
    bool journal_reservation(cmReservation* r) override { return state_.journal_reservation(r); }
    void reservation_remove(Reservation* r) override { state_.outbound().reservation_remove(r); }
    int readmit_held_back(cmStep* step) override { return step ? state_.readmit_held_back(step) : 0; }
    // The coordinator is found through backfill_coordinator, which is null under any other
    // scheduler type. The result is then an empty string and nothing is preempted.
    string preempt_invading_steps(cmReservation* r) override {
        StartCoordinator* coordinator = state_.backfill_coordinator();
        return coordinator ? coordinator->preempt_invading_steps(state_, r) : string();
    }
    void send_mail(const string& recipients, const string& subject, const string& body) override {
        state_.outbound().mail(recipients, subject, body);
    }

private:
    cmState& state_;
};

}  // namespace

int cmState::serverpath_thread_start(cmMachine* machine) {
    return machine_events ? machine_events->serverpath_thread_start(*this, machine) : 0;
}

namespace {

// The order of the central manager's machine indexes: higher machine
// priority first, equal priorities by name.
int serverpath_order(void* a, void* b) {
    cmMachine* x = static_cast<cmMachine*>(a);
    cmMachine* y = static_cast<cmMachine*>(b);
    // Priority 10 against 5 returns -1 and sorts first. Because the key is read from the machine
    // itself, machprio must not change while the machine sits in an index with this order: take it
    // out, change it, and put it back, or lookups will follow the wrong branch.
    if (x->machprio > y->machprio) return -1;
    if (x->machprio < y->machprio) return 1;
    const int c = strcmpx(x->name().chars(), y->name().chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// The trace is written on both sides of the wait, so a thread stuck here shows as "Requested" with
// no matching "Acquired" for the same `where`.
void lock_serverpath(cmState& c, const char* where) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in %s\n", where);
    c.serverpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in %s\n", where);
}

void unlock_serverpath(cmState& c, const char* where) {
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in %s\n\n", where);
    c.serverpath.lock().v();
}

namespace {
// How many times the calling thread holds "Update Queues" through
// lock_queues (0 or 1; the lock is not recursive).
thread_local int queues_held_here = 0;
}  // namespace

void lock_queues(cmState& c, const char* where) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", where);
    c.update_queues_lock.p();
    // Counted once the lock is really held. A thread that took update_queues_lock directly would
    // leave this at 0, and processPendingWork would then try to take the lock a second time and
    // wait for itself.
    ++queues_held_here;
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", where);
}

void unlock_queues(cmState& c, const char* where) {
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", where);
    --queues_held_here;
    c.update_queues_lock.v();
}

// Speaks for the calling thread alone: it is false while another thread holds the lock.
bool queues_held_by_this_thread() { return queues_held_here > 0; }

// ---- construction ----

cmState::cmState(RecordEnv& env, TimerClock* clock)
    : start_time(0),
      rescan_interval(0),
      loadavg_increment(0.0),
      cycle_requested(0),
      machine_count(0),
      scheduler(nullptr),
      Min_CM_cycle_delay(0),
      Max_CM_cycle_delay(0),
      cumulative_dispatch_time(0.0),
      serverpath(serverpath_order),
      global_steppath(step_id_compare),
      jobpath(env.jobpath),
      inactivequeue(nullptr),
      rejectqueue(nullptr),
      wallclockhardqueue(nullptr),
      wallclocksoftqueue(nullptr),
      immediate_steps_list(0, 5),
      new_jobs_list(0, 5),
      new_jobs_list_lock(1, 0),
      machine_table(0, 5),
      userpreemptedpath(step_id_compare),
      systempreemptedpath(step_preempted_prio_compare),
      marked_steppath(step_prio_compare),
      globalwaitpath(step_prio_compare),
      fastpath(step_prio_compare),
      fastpath_arrived(false),
      top_dogs(0, 5),
      query_top_dogs(0, 5),
      max_top_dogs(1),
      dispatch_cycle_count(0),
      pending_steps(0, 5),
      pending_commands(0, 5),
      fastpath_pending_steps(0, 5),
      fastpath_pending_commands(0, 5),
      pending_status_update_lock(1, 0),
      RESserverpath(RESmachine_prio_compare),
      orphanpath(step_compare),
      reservationsetupqueue(nullptr),
      reservationstartqueue(nullptr),
      reservationendqueue(nullptr),
      reservationremovequeue(nullptr),
      fair_share(nullptr),
      max_steps_running_per_machine(2147483647),
      update_queues_lock(1, 0),
      machine_number_lock(1, 0),
      external_scheduler(0),
      assignedqueue(nullptr),
      deferredqueue(nullptr),
      vx_manager(nullptr),
      vx_machine(nullptr),
      vx_query_machine(nullptr),
      vx_part_manager(nullptr),
      bridge_log_pipe(nullptr),
      bridge_log_write_end(nullptr),
      bridge_log_stream(nullptr),
      bridge_log_descriptor(-1),
      queue_dirty_flags(0),
      queue_dirty_flags_lock(1, 0),
      fastpath_interrupts_allowed(true),
      fastpath_interrupted(false),
      env_(env),
      clock_(clock),
      machprio_expr(nullptr),
      sysprio_expr(nullptr) {
    // The most recently constructed state is the one thecm points to. The destructor clears the
    // pointer only when it still names the object being destroyed.
    thecm = this;
    // The timers and timed queues act on this state.
    StateOwned* owned[] = {&monitor_timer,         &rebalance_timer,       &partition_cleanup_timer,
                           &fair_share_save_timer, &inactivequeue,         &rejectqueue,
                           &wallclockhardqueue,    &wallclocksoftqueue,    &reservationsetupqueue,
                           &reservationstartqueue, &reservationendqueue,   &reservationremovequeue,
                           &assignedqueue,         &deferredqueue,         &thread_count_timer};
    // The owner is set before anything here can arm a timer, since a run without an owner would
    // have no state to act on.
    for (StateOwned* o : owned) o->set_owner(this);
    record_queries_.reset(new StateQueries(*this));
    // The environment gets a plain pointer; record_queries_ keeps the ownership. The destructor
    // therefore has to withdraw it before the object goes.
    env_.queries = record_queries_.get();
    {
        // The start time is read from the clock given to this state, and the block ends that
        // choice of clock right after the reading.
        TimerClock::Use on_my_clock(clock_);
        start_time = cmclock::now();
    }
    cycle_requested = 0;
    env_.start_time = start_time;
    // Finished jobs wait out the remove-completed interval on this queue.
    env_.inactive_queue = &inactivequeue;
    record_makers_.reset(new StateRecordMakers(env_));
    scheduler = nullptr;
    machine_count = 0;
    cumulative_dispatch_time = 0.0;
    max_top_dogs = 1;
}

void cmState::stop_timers() {
    // The interval timers and the timed queues run on threads of their own,
    // and their actions call this object's virtual members: they stop, and
    // a run under way ends, before any destructor goes further.  A queue's
    // run may enqueue on a later queue (an ended reservation goes to the
    // remove queue), which arms that queue again: the pass is repeated until
    // none is armed after it.
    IntervalTimer* timers[] = {&rebalance_timer,       &monitor_timer,          &thread_count_timer,
                               &partition_cleanup_timer, &inactivequeue,        &rejectqueue,
                               &wallclockhardqueue,    &wallclocksoftqueue,     &reservationsetupqueue,
                               &reservationstartqueue, &reservationendqueue,    &reservationremovequeue,
                               &assignedqueue,         &deferredqueue,          &fair_share_save_timer};
    for (bool armed = true; armed;) {
        for (IntervalTimer* t : timers) {
            // The qualified call runs the base class version even where a queue overrides
            // update_interval. The interval goes to 0 before the wait, so that the timer is not
            // left armed while its last run is waited for.
            t->IntervalTimer::update_interval(0);
            t->wait_till_inactive();
        }
        armed = false;
        // A run that ends late in the pass can arm a timer that was stopped earlier in the same
        // pass. Its interval then reads above 0 here, and the whole array is stopped once more.
        for (IntervalTimer* t : timers) armed = armed || t->interval() > 0;
    }
}

cmState::~cmState() {
    stop_timers();
    if (thecm == this) thecm = nullptr;
    RecordMakers::uninstall(record_makers_.get());
    delete scheduler;
    scheduler = nullptr;
    // The environment can outlive this state or already serve another one, so a pointer is cleared
    // only if it is still this state's own. This must come before free_expr below, or the
    // environment would keep a pointer to a freed expression.
    if (env().sysprio == sysprio_expr) env().sysprio = nullptr;
    if (env().inactive_queue == &inactivequeue) env().inactive_queue = nullptr;
    if (env().queries == record_queries_.get()) env().queries = nullptr;
    install_fair_share(nullptr);
    if (machprio_expr) free_expr(machprio_expr);
    if (sysprio_expr) free_expr(sysprio_expr);
}

// Installs a table, or withdraws the present one when given null. If state A installed its table
// and state B later installed another in the same environment, withdrawing A's leaves B's in
// place. The table is not deleted here, so its ownership stays with the caller.
void cmState::install_fair_share(FairSharePort* table) {
    RecordEnv& env = this->env();
    // The steps read the table of the state that installed it last.
    if (table)
        env.fair_share_usage = table;
    else if (fair_share && env.fair_share_usage == fair_share)
        env.fair_share_usage = nullptr;
    // Assigned last, because the test above compares the environment's table with the one
    // installed before.
    fair_share = table;
}

// The leading :: picks the free function; without it the fallback would call this member again
// without end.
cmOutbound& cmState::outbound() const { return outbound_port ? *outbound_port : ::outbound(); }

int cmState::scheduler_type() const { return scheduler ? scheduler->type() : env().scheduler_type; }

bool cmState::backfill_active() const { return scheduler && scheduler->type() == SchedulerPort::BACKFILL; }

// Null unless a backfill scheduler is installed, even if start_coordinator is set. Callers use the
// null to skip coordinator work and its lock.
StartCoordinator* cmState::backfill_coordinator() const { return backfill_active() ? start_coordinator : nullptr; }

void cmState::manage_wallclock(cmStep* step) {
    if (scheduler && outbound().sends_step_limits()) scheduler->manage_wallclockqueue(step);
}

Configuration& cmState::config() const { return env_.config(); }
QwCluster* cmState::cluster() const { return env_.cluster(); }


// Has the shape of an index scan callback: the element and two extra pointers. `skip` is a step to
// leave alone, and the last pointer must be null or the call is refused as invalid.
void cmState::set_rescan_on(cmStep* step, void* skip, void* unused) {
    if (!step || unused) {
        _qwexcept_File = "CentralManager.h";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(step), skip, unused);
        return;
    }
    // Returns before the lock is touched, so the caller may hold the skipped step's lock during
    // the scan.
    if (step == skip) return;
    step->contextLock();
    // Only an idle step is stamped and flags its class for a rescan. The state is tested under the
    // step's lock, so that it cannot change between the test and the stamp. A step without a class
    // record gets the stamp alone.
    if (step->state == Step::IDLE) {
        dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", step->id().chars());
        step->step_stamp = cm_now_stamp(step->env());
        if (step->class_rec) step->class_rec->flags |= ClassRec::RESCAN;
    }
    step->contextUnLock();
}

// ---- job keys ----

int cmState::createJobKey() { return job_keys.create(); }
void cmState::recordJobKey(cmStep* step) {
    if (step) job_keys.record(step, step->jobKey, step->id().chars());
}
void cmState::getJobKey(cmStep* step) {
    if (step) job_keys.release(step, step->jobKey, step->id().chars());
}

// ---- timed-queue copy ----

int insert_context(Context* record, void* vector, void* extra) {
    if (!record || !vector || extra) {
        _qwexcept_File = "CentralManager.h";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to insert_context (%p %p %p).", static_cast<void*>(record), vector, extra);
        return -1;
    }
    // The reference is taken before the record enters the vector, so it stays alive after the
    // queue lets it go. Whoever empties the vector has to release one reference per entry.
    record->get_ref(nullptr);
    return static_cast<SimpleVector<Context*>*>(vector)->insert(record);
}

// ---- reservation numbering ----

int64_t cmState::reservation_number_of(const string& host, const string& id) {
    // Takes the number out of an id of the form host.number.r, and answers 0 for anything else.
    // For host "node1" and id "node1.42.r" the prefix "node1." is 6 long and the text 10, so 10 -
    // 6 - 2 = 2 digits are cut out, giving 42.
    const std::string text = id.chars();
    const std::string prefix = std::string(host.chars()) + ".";
    if (text.size() <= prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0) return 0;
    if (text.compare(text.size() - 2, 2, ".r") != 0) return 0;
    const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 2);
    // Ten digits at most keep the sum far inside 64 bits. The result can still exceed the 32-bit
    // limit, which the callers check themselves.
    if (digits.empty() || digits.size() > 10) return 0;
    int64_t n = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return 0;
        n = n * 10 + (ch - '0');
    }
    return n;
}

// Gives the number after the highest one known, from either the live reservations or the stored
// mark. Returns 0 when the host has used up its 32-bit range, and -1 when the host is refused or
// the new mark cannot be written.
int32_t cmState::next_reservation_number(const string& host) {
    struct Seek {
        const string* host;
        int64_t best;
    } seek{&host, 0};
    global_reservation_path.scan(
        [](cmReservation* r, void* v, void*) {
            Seek* k = static_cast<Seek*>(v);
            const int64_t n = reservation_number_of(*k->host, r->reservation_id);
            if (n > k->best) k->best = n;
        },
        &seek, nullptr);
    std::lock_guard<std::mutex> hold(reservation_numbers_lock);
    if (!reservation_host_fits(host.chars())) return -1;
    // A full table turns away new hosts only; a host that already has an entry goes on getting
    // numbers.
    if (!reservation_numbers.count(host.chars()) && reservation_numbers.size() >= kMostReservationHosts) {
        dprintfx(D_ALWAYS, "RES: The reservation numbers of %d hosts are kept; none is given to another host.\n",
                 static_cast<int>(reservation_numbers.size()));
        return -1;
    }
    int64_t& high = reservation_numbers[host.chars()];
    const int64_t before = high;
    // With a stored mark of 7 and a live reservation numbered 9, this gives 10. A second caller
    // that scanned at the same time also has 9 as its best, but finds the mark at 10 and gets 11,
    // so the two never share a number.
    const int64_t next = std::max(high, seek.best) + 1;
    if (next > 0x7fffffffLL) return 0;
    high = next;
    std::string why;
    if (!reservation_numbers_path.empty() &&
        !save_reservation_numbers(reservation_numbers_path, reservation_numbers, why)) {
        // A number that is not on file is not handed out, so the mark goes back and the next call
        // tries the same number again.
        high = before;
        dprintfx(D_ALWAYS, "RES: The reservation numbers cannot be written to %s: %s.\n",
                 reservation_numbers_path.c_str(), why.c_str());
        return -1;
    }
    return static_cast<int32_t>(next);
}

// Raises the host's mark to a number already in use elsewhere, so that it is not given again. With
// the mark at 12, retiring 15 makes the next number 16, while retiring 11 changes nothing and
// writes nothing.
void cmState::retire_reservation_id(const string& host, const string& id) {
    const int64_t n = reservation_number_of(host, id);
    // The last number would leave the host none to give.
    if (n <= 0 || n >= 0x7fffffffLL) return;
    std::lock_guard<std::mutex> hold(reservation_numbers_lock);
    if (!reservation_host_fits(host.chars())) return;
    if (!reservation_numbers.count(host.chars()) && reservation_numbers.size() >= kMostReservationHosts) return;
    int64_t& high = reservation_numbers[host.chars()];
    if (n <= high) return;
    // Unlike in next_reservation_number, a failed write does not take this back: the id is spent
    // either way, and the raised mark still protects it in memory.
    high = n;
    std::string why;
    if (!reservation_numbers_path.empty() &&
        !save_reservation_numbers(reservation_numbers_path, reservation_numbers, why))
        dprintfx(D_ALWAYS, "RES: The reservation numbers cannot be written to %s: %s.\n",
                 reservation_numbers_path.c_str(), why.c_str());
}

bool cmState::keep_reservation_numbers_in(const string& path) {
    const std::string file = path.chars();
    ReservationNumbers kept;
    std::string why;
    const int read = read_reservation_numbers(file, kept, why);
    if (read < 0) {
        const std::string aside = file + ".damaged";
        const bool moved = ::rename(file.c_str(), aside.c_str()) == 0;
        dprintfx(D_ALWAYS, "RES: The reservation number file %s is damaged (%s); it is not used%s%s.\n", file.c_str(),
                 why.c_str(), moved ? " and is kept as " : "", moved ? aside.c_str() : "");
    }
    std::lock_guard<std::mutex> hold(reservation_numbers_lock);
    for (const auto& k : kept) {
        int64_t& high = reservation_numbers[k.first];
        // The higher mark wins, because numbers may have been given before the file was read: 20
        // on file and 5 in memory becomes 20, and the reverse keeps 20 too.
        if (k.second > high) high = k.second;
    }
    // Written at once: the numbers are kept only where they can be written.
    if (!save_reservation_numbers(file, reservation_numbers, why)) {
        // An empty path makes the later calls skip the write, so numbers go on being given instead
        // of each request failing with -1.
        reservation_numbers_path.clear();
        dprintfx(D_ALWAYS,
                 "RES: The reservation numbers cannot be written to %s: %s; they are kept in memory only.\n",
                 file.c_str(), why.c_str());
        return false;
    }
    reservation_numbers_path = file;
    if (read > 0)
        dprintfx(D_RESERVATION, "RES: %d reservation number(s) read from %s.\n", static_cast<int>(kept.size()),
                 file.c_str());
    return true;
}

// ---- the favoured users ----

void cmState::read_favoured_users_in(const std::string& path) {
    std::set<std::string> users;
    std::string why;
    if (read_favoured_users(path, users, why) < 0)
        dprintfx(D_ALWAYS, "The file of favoured users %s is damaged (%s); it is not used.\n", path.c_str(),
                 why.c_str());
    // The set read replaces the one in memory instead of being merged into it.
    favoured_users = users;
    favoured_users_path = path;
    for (const std::string& u : users)
        if (UserRec* rec = env().do_get_user(u.c_str())) rec->flags |= UserRec::FAVOURED;
    if (!users.empty())
        dprintfx(D_FULLDEBUG, "%d favoured user(s) read from %s.\n", static_cast<int>(users.size()), path.c_str());
}

bool cmState::save_favoured_users_now() {
    // With no file chosen there is nothing to write, and that counts as success.
    if (favoured_users_path.empty()) return true;
    std::string why;
    if (save_favoured_users(favoured_users_path, favoured_users, why)) return true;
    dprintfx(D_ALWAYS, "The favoured users cannot be written to %s: %s.\n", favoured_users_path.c_str(), why.c_str());
    return false;
}

// ---- the journal of the reservations ----

bool cmState::journal_reservation(cmReservation* r) {
    // A missing reservation or a closed journal counts as success, so false means that an open
    // journal could not keep the record.
    if (!r || !reservation_journal.is_open()) return true;
    // The shared lock covers only the copying of the id and bytes, which must come from the same
    // moment. The journal is written after the release, so slow writing does not hold up users of
    // the reservation.
    r->reservationLock().pr();
    const std::string id = r->reservation_id.chars();
    const std::string bytes = reservation_wire_bytes(*r);
    r->reservationLock().v();
    if (!bytes.empty() && reservation_journal.keep(id, bytes)) return true;
    ++reservation_journal_failures;
    dprintfx(D_ALWAYS, "RES: Reservation %s could not be written to the reservation journal.\n", id.c_str());
    return false;
}

void cmState::journal_reservation_end(const string& id) {
    // Done even when the journal is closed, since the set of ended reservations is kept in memory
    // independently of it.
    forget_ended_reservation(id);
    if (!reservation_journal.is_open()) return;
    if (!reservation_journal.drop(id.chars()))
        dprintfx(D_ALWAYS, "RES: The end of reservation %s could not be written to the reservation journal.\n",
                 id.chars());
}

void cmState::note_ended_reservation(const string& id) {
    std::lock_guard<std::mutex> hold(reservation_memory_lock);
    ended_reservations.insert(id.chars());
}

bool cmState::is_ended_reservation(const string& id) {
    std::lock_guard<std::mutex> hold(reservation_memory_lock);
    return ended_reservations.count(id.chars()) != 0;
}

void cmState::forget_ended_reservation(const string& id) {
    std::lock_guard<std::mutex> hold(reservation_memory_lock);
    ended_reservations.erase(id.chars());
}

void cmState::note_journaled_binding(const string& step, const string& reservation) {
    std::lock_guard<std::mutex> hold(reservation_memory_lock);
    // A later note for the same step replaces the earlier one.
    journaled_bindings[step.chars()] = reservation.chars();
    any_journaled_binding = true;
}

string cmState::take_journaled_binding(const string& step) {
    // Lets the usual case, with no bindings noted, return without the mutex. The flag is changed
    // only under the mutex, so clearing it below cannot wipe out a note made at the same moment.
    if (!any_journaled_binding.load()) return string("");
    std::lock_guard<std::mutex> hold(reservation_memory_lock);
    auto it = journaled_bindings.find(step.chars());
    if (it == journaled_bindings.end()) return string("");
    const string reservation(it->second.c_str());
    // A binding is handed out once; a second call for the same step gets an empty string.
    journaled_bindings.erase(it);
    if (journaled_bindings.empty()) any_journaled_binding = false;
    return reservation;
}

// ---- cycles and pending work ----

void cmState::processPendingWork() {
    static const char* const fn = "void cmState::processPendingWork()";
    read_lock(new_jobs_list_lock, fn, "new_jobs_list");
    // The count is a snapshot, and this lock is released before "Update Queues" is requested, so
    // the two are not nested here. If it reads 0, a job arriving just afterwards waits for a later
    // call.
    const int jobs = new_jobs_list.size();
    release_lock(new_jobs_list_lock, fn, "new_jobs_list");
    const int updates = pendingStatusUpdates();
    if (jobs == 0 && updates == 0) return;

    // A caller that holds "Update Queues" already (a timed queue that taps
    // the negotiator thread) applies the work under its own hold.
    const bool take = !queues_held_by_this_thread();
    if (take) lock_queues(*this, fn);
    if (jobs > 0) enter_new_jobs();
    if (updates > 0) {
        StartCoordinator* coll = backfill_coordinator();
        // The coordinator's lock is taken inside "Update Queues" and given back first. Other code
        // that needs both must keep this order, or two threads can block each other.
        if (coll) coll->lock(fn);
        processPendingStatusUpdates();
        if (coll) coll->unlock(fn);
    }
    if (take) unlock_queues(*this, fn);
}

void cmState::tapNegotiatorThread() {
    int expected = 1;
    // Swapping 1 for 0 in one step claims the request: if two threads tap together, one goes on
    // and the other finds 0 and returns. A tap without a request does nothing.
    if (!cycle_requested.compare_exchange_strong(expected, 0)) return;
    dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    // With a delay of at least 1 the work is left to the thread waiting on the dispatch event.
    // With 0 it is done here, on the caller's thread and before the call returns.
    if (cycle_delay() >= 1)
        post_dispatch_event();
    else
        processPendingWork();
}

int32_t cmState::cycle_delay() const {
    QwCluster* cl = cluster();
    return cl ? cl->Max_CM_cycle_delay : Max_CM_cycle_delay.load();
}

void cmState::post_dispatch_event() {
    dispatch_event.semaphore().p();
    // Tested and posted under the event's semaphore, so requests that come in while one is
    // outstanding share a single wake-up.
    if (!dispatch_event.posted()) dispatch_event.do_post(1);
    dispatch_event.semaphore().v();
}

void cmState::request_cycle(CycleRequest how, const char* who) {
    if (who) dprintfx(D_NEGOTIATE, "%s requests NEGOTIATOR CYCLE\n", who);
    switch (how) {
        case CycleRequest::mark:
            // Leaves the request standing until a later tap claims it; no thread is woken.
            cycle_requested = 1;
            break;
        case CycleRequest::tap:
            cycle_requested = 1;
            tapNegotiatorThread();
            break;
        case CycleRequest::post:
            // Does nothing when the delay is 0, and never sets cycle_requested. The force case
            // below posts whatever the delay is.
            if (cycle_delay() > 0) post_dispatch_event();
            break;
        case CycleRequest::force:
            post_dispatch_event();
            break;
    }
}

void cmState::incMachineIndex(cmMachine* m) {
    (void)m;  // every scheduler's addMachine hook is empty
}

// Recomputes every step's system priority.  A step's place in the
// priority-ordered indexes depends on it, so each step leaves those indexes
// before its priority changes and comes back after.
void cmState::reset_step_priorities() {
    // Named for the reconfiguration that runs it, as the lock traces show.
    static const char* const who = "void cm::reconfig()";
    read_lock(global_steppath.lock(), who, "global_steppath");
    SimpleVector<cmStep*> steps(0, 5);
    global_steppath.do_scan([](cmStep* s, void* v, void*) {
        // The reference keeps the step alive once the index lock is released, as the loop below
        // works without that lock. It is given back at the end of the step's turn.
        s->get_ref(who);
        static_cast<SimpleVector<cmStep*>*>(v)->insert(s);
    }, &steps, nullptr);
    release_lock(global_steppath.lock(), who, "global_steppath");

    BTreeManager<cmStep, cmStep>* ordered[] = {&marked_steppath, &globalwaitpath, &fastpath, &systempreemptedpath};
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        bool was_in[4] = {false, false, false, false};
        for (int k = 0; k < 4; ++k) {
            if (ordered[k]->find(s) == s) {
                s->rel_ref(who);  // the reference of the lookup
                // Records whether the step was really removed here, so that one which another
                // thread took out in the meantime is not put back.
                was_in[k] = ordered[k]->dequeue(s) != 0;
            }
        }
        s->contextLock();
        const int prio = s->calculate_sysprio();
        s->sysprio = prio;
        // The previous value moves on only when the priority changes. With 100 current and 90
        // previous, a new 120 leaves 120 and 100; computing 120 again changes neither, so the 100
        // is not lost.
        if (s->q_sysprio != prio) {
            s->prev_q_sysprio = s->q_sysprio;
            s->q_sysprio = prio;
        }
        s->contextUnLock();
        // The step returns only to the indexes it came from, and after its new priority is set, so
        // that it is placed by the new value.
        for (int k = 0; k < 4; ++k) {
            if (was_in[k]) ordered[k]->enqueue(s, s);
        }
        s->rel_ref(who);
    }
}

ConfigurationShare::ConfigurationShare(cmState* state, const char* who) : state_(state), who_(who) {
    if (!state_) return;
    // Thread control is given up while the configuration is waited for, so that a thread which has
    // the configuration and needs control can finish. A caller that came without control leaves
    // without it.
    const bool had_control = Thread::current()->holds_control();
    if (had_control) Thread::loseControl();
    state_->share_configuration(who_);
    if (had_control) Thread::gainControl();
}

ConfigurationShare::~ConfigurationShare() {
    // Gives back the share taken in the constructor; with a null state none was taken.
    if (state_) state_->leave_configuration(who_);
}
