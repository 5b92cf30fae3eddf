/*
 * Decides whether a machine may take a step and how many of a node's tasks fit on it, and keeps
 * scheduling records current as machines, steps and jobs change. check_machine runs the
 * eligibility tests, and get_free_machine_slots builds on its answer, narrowing a slot count
 * through initiators, starters and consumable resources. Texts given to reason go to the log and
 * to a per-thread list that SchedulingReasons::add keeps free of duplicates. scheduler_init groups
 * classes into domains, while manage_wallclockqueue and processNewJobs move steps and jobs between
 * queues. The state behind a scheduler may be null, and the methods here then do less or nothing.
 */
#include "sched/Scheduler.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "model/CmClock.h"
#include "model/RecordEnv.h"
#include "thread/LockTrace.h"
#include "model/RejectedStepMach.h"
#include "model/cmMachine.h"
#include "model/cmMcmManager.h"
#include "state/cmState.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/cmStep.h"
#include "state/Intake.h"
#include "model/cmJob.h"
#include "log/Debug.h"
#include "model/StepVars.h"

thread_local std::vector<string> SchedulingReasons::reasons;

size_t SchedulingReasons::hash(const string& text) {
    return std::hash<std::string_view>()(std::string_view(text.chars() ? text.chars() : "", text.length()));
}

void SchedulingReasons::add(const string& text) { add(text, hash(text)); }

// Probes from h for an equal text and appends the text if none is found. h must equal hash(text),
// since another value would start the probe elsewhere and let a duplicate in. hashes[i] must stay
// the hash of reasons[i]; both lists and the table are per thread, so no lock is needed.
void SchedulingReasons::add(const string& text, size_t h) {
    // The texts already there by hash, in an open-addressed table of
    // positions in the list: a lookup that does not grow with the list (a
    // step refused by every machine of a large cluster has one text per
    // machine) and copies no text.  Built again when the list was changed
    // other than through add (cleared for the next step).
    thread_local std::vector<size_t> slots;   // position + 1; 0 is empty
    thread_local std::vector<size_t> hashes;  // hash of each text of the list
    // Linear probing from the hash's low bits. The mask needs a table size that is a power of two,
    // and the loop ends because at least half the slots stay empty. With 32 slots, hash 67 starts
    // at 67 & 31 = 3 and moves to 4 if 3 is taken.
    auto place = [&](size_t of, size_t position) {
        const size_t mask = slots.size() - 1;
        size_t i = of & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = position + 1;
    };
    auto rebuild = [&](size_t entries) {
        size_t size = 32;
        while (size < 2 * entries) size *= 2;
        slots.assign(size, 0);
        for (size_t i = 0; i < hashes.size(); ++i) place(hashes[i], i);
    };
    // Clearing reasons leaves hashes at its old length, and that difference triggers the rebuild.
    // It must come before the probe, as old slots could point past the end of reasons. The extra 1
    // leaves room for the text about to be added.
    if (slots.empty() || hashes.size() != reasons.size()) {
        hashes.clear();
        for (const string& r : reasons) hashes.push_back(hash(r));
        rebuild(hashes.size() + 1);
    }
    const char* t = text.chars() ? text.chars() : "";
    const size_t mask = slots.size() - 1;
    for (size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask) {
        const size_t at = slots[i] - 1;
        // Different texts can share a hash, so a match is confirmed by length and content.
        if (hashes[at] != h) continue;
        const string& r = reasons[at];
        if (r.length() == text.length() && std::strcmp(r.chars() ? r.chars() : "", t) == 0) return;
    }
    reasons.push_back(text);
    hashes.push_back(h);
    // rebuild enters the new hash along with the old ones, so place is needed only when the size
    // stays. In a table of 32 the 16th text still fits (2 * 16 = 32), while the 17th (34) makes it
    // 64.
    if (2 * hashes.size() > slots.size())
        rebuild(hashes.size());
    else
        place(h, hashes.size() - 1);
}

namespace {

// Records a reason: formatted without a header, logged, kept once.
void reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts the text after 1023 characters. The result is logged as an argument of %s, so a
// percent sign in a name is not read as a format.
void reason(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    string text(buf);
    dprintfx(D_NEGOTIATE, "%s", text.chars());
    SchedulingReasons::add(text);
}

}  // namespace

// Compares in KB. A branch that refuses writes its message into buf; if buf is still empty at the
// end, the image fits and why is left untouched. The comparisons are strict, so an image exactly
// as large as the memory counted is accepted.
int image_size_refusal(cmStep* step, cmMachine* machine, bool sum_rule_applies, string& why) {
    StepVars* v = step->stepVars();
    const int64_t image = v ? v->imageSize : 0;
    const int32_t large_page = v ? v->largePage : 0;
    const char* sid = step->id().chars();
    const char* m = machine->name().chars();
    const QwCluster* cluster = machine->config().cluster();
    const char* alg = cluster ? cluster->vm_image_algorithm.chars() : "";
    // Negative amounts count as 0, so that they cannot take away from the other terms of the sum.
    auto pos = [](int64_t x) { return x < 0 ? int64_t{0} : x; };
    char buf[1024];
    buf[0] = 0;
    if (sum_rule_applies && std::strcmp(alg ? alg : "", "free_paging_space_plus_free_real_memory") == 0) {
        // For example, swap 1000, free real memory 2 and 3 free large pages of 16777216 bytes give
        // 1000, 2048 and 49152 KB. With large_page 1 the limit is their sum, 52200; with
        // large_page 2 it is 49152 alone; with other values it is 1000 + 2048 = 3048.
        const long long swap = pos(machine->swap_space);
        const long long real = pos(machine->free_real_memory) * 1024;
        const long long large = pos(machine->large_page_size) * pos(machine->large_page_free) / 1024;
        if (large_page == 2 && image > large)
            std::snprintf(buf, sizeof buf,
                          "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is "
                          "less than the image_size requirement (%lld KB) of step.\n",
                          sid, large, m, static_cast<long long>(image));
        else if (large_page == 1 && image > swap + real + large)
            std::snprintf(buf, sizeof buf,
                          "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld "
                          "KB) of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                          swap, real, large, m, static_cast<long long>(image), sid);
        else if (large_page != 1 && large_page != 2 && image > swap + real)
            std::snprintf(buf, sizeof buf,
                          "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                          "image_size requirement (%lld KB) of Step %s.\n",
                          swap, real, m, static_cast<long long>(image), sid);
    } else if (large_page == 2) {
        std::snprintf(buf, sizeof buf,
                      "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                      "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                      sid, m);
    } else if (machine->swap_space < image) {
        std::snprintf(buf, sizeof buf,
                      "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                      static_cast<long long>(machine->swap_space), m, static_cast<long long>(image), sid);
    }
    if (!buf[0]) return 0;
    why = string(buf);
    return 1;
}

// Keeps the verdict in result. The tests from SERVERPATH_PENDING to START_CLASS form one else-if
// chain, so the first refusal ends it. Disk space and recent rejections are looked at only while
// result is 0. The adapter test runs unless result is -1, and is the only one left when
// adapters_only is set.
int Scheduler::check_machine(cmStep* step, cmMachine* machine, bool adapters_only) {
    dprintfx(D_PERF_DETAIL, "check_machine: Entered\n");
    int result = 0;
    const char* m = machine->name().chars();
    const char* sid = step->id().chars();
    const char* daemon = dprintf_command();
    cmState* c = state();
    const int32_t per_machine = c ? c->max_steps_running_per_machine : INT32_MAX;
    if (!adapters_only) {
        if (machine->flag(cmMachine::SERVERPATH_PENDING)) {
            reason("Machine %s is no longer available.\n", m);
            result = -1;
        } else if ((step->nodeUsage == 3 || step->nodeUsage == 4) && machine->steps_running.getVirtual() > 0) {
            reason("%s: 2544-862 Machine %s is running steps, Step %s asks for not shared nodes.\n", daemon, m, sid);
            result = -1;
        } else if (machine->exclusive_use.getVirtual() != 0) {
            reason("%s: 2544-863 Machine %s is busy running steps and is being used exclusively when Step %s is being "
                   "considered.\n",
                   daemon, m, sid);
            result = -1;
        } else if (machine->enforce_resource_usage != 0 && machine->steps_running.getVirtual() >= per_machine) {
            reason("%1$s: 2544-877 Machine %2$s has %3$d steps running. Scheduling a new step %4$s would exceed the "
                   "number of allowed steps %5$d.\n",
                   daemon, m, machine->steps_running.getReal(), sid, per_machine);
            result = -1;
        } else {
            int value = -1;
            // A negative return is a failed evaluation and a value of 0 a false expression; both
            // refuse. value starts at -1, so a successful call that leaves it alone counts as
            // true. checkStartClass comes last and is asked only about machines that passed the
            // tests before it.
            if (machine->evaluate_start(step, machine, value) < 0 || value == 0) {
                reason("The START expression of machine %s could not be evaluated or evaluated to FALSE.\n", m);
                result = -1;
            } else if (checkStartClass(step, machine, false) != 0) {
                result = -1;
            }
        }
        // The image must fit the machine's memory (the swap rule also when
        // an earlier test refused).
        string why;
        // A machine refused above can get a second reason here. The early return skips the disk,
        // rejection and adapter tests and the closing log lines.
        if (image_size_refusal(step, machine, result == 0, why)) {
            reason("%s", why.chars());
            return -1;
        }
        if (result == 0 && machine->disk < step->disk_needed) {
            reason("\tdisk space %lld does not meet required value %lld\n", static_cast<long long>(machine->disk),
                   static_cast<long long>(step->disk_needed));
            result = -1;
        }
        if (result == 0) {
            // An earlier rejection of this step by this machine excludes the machine. It is
            // written to the log but not added to SchedulingReasons.
            UiList<RejectedStepMach>::cursor_t cur = nullptr;
            while (RejectedStepMach* r = step->sched().rejected_step_machs.next(cur)) {
                if (r->machine() != machine) continue;
                dprintfx(D_NEGOTIATE, "\tStep %s was recently rejected by machine %s\n", sid, m);
                dprintfx(D_NEGOTIATE, "Machine %s has been rejected before and will not be used.\n", m);
                result = -1;
                break;
            }
        }
    }
    // Every adapter request must find its adapter, and a switch adapter
    // must be ready; a request for the single switch network answers 1
    // (the caller may try the step on another network) instead of -1.
    if (result != -1) {
        static const char* const fn = "int Scheduler::check_machine(cmStep*, cmMachine*, bool)";
        for (const AdapterReq& r : step->extrasView().adapter_reqs) {
            const int refusal = r.name == kSingleSwitchNetwork ? 1 : -1;
            QwAdapter* a = machine->get_adapter(r);
            if (!a) {
                dprintfx(D_ALWAYS,
                         "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will "
                         "not be used\n",
                         fn, m, r.comm.chars());
                result = refusal;
            } else if (a->isType(QW_SWITCH_ADAPTER) && !a->isReady()) {
                dprintfx(D_NEGOTIATE, "check_machine %s, adapter %s not ready\n", m, a->adapterName().chars());
                result = refusal;
            }
        }
    }
    dprintfx(D_FULLDEBUG, "check_machine result is %d.\n", result);
    dprintfx(D_PERF_DETAIL, "check_machine: Exiting\n");
    return result;
}

// Narrows slots to the smallest of max_starters, free class initiators, free starters and
// consumable-resource slots. With 8 starters and 6 tasks placed, a class maximum of 5 with 2
// taken, and resources for 4 tasks, slots goes from 8 to 3 to 2 and stays there. Callers may use
// slots only after a return of 0, because a return of -1 can leave an intermediate value in it.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, cmMachine* machine, int& slots, bool reused) {
    // A result of 1, from the single-switch adapter test, does not stop the count; only -1 does.
    // reused is passed as adapters_only, so the other eligibility tests are not repeated.
    if (check_machine(step, machine, reused) == -1) return -2;
    const char* m = machine->name().chars();
    slots = machine->max_starters;
    RunClassRec* rc = step->class_rec ? machine->find_runclass(step->class_rec) : nullptr;
    StepVars* v = step->stepVars();
    const char* cls = v ? v->jobClass.chars() : "";
    if (!rc) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n", m,
                 step->id().chars());
        reason("Machine %s does not support job class %s.\n", m, cls);
        return -1;
    }
    if (rc->count.getVirtual() >= rc->max) {
        dprintfx(D_NEGOTIATE,
                 "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n", cls,
                 rc->count.getReal(), rc->count.getVirtual(), rc->max);
        reason("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved.\n", m,
               rc->max, cls, rc->count.getReal(), rc->count.getVirtual());
        return -1;
    }
    // A full class has returned above, so the difference is at least 1. The virtual counts are
    // used, which the messages report as reserved, so slots promised to other tasks are not
    // offered again.
    if (rc->max - rc->count.getVirtual() < slots) slots = rc->max - rc->count.getVirtual();
    if (machine->tasks_running.getVirtual() >= machine->max_starters) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots available\n",
                 m, machine->tasks_running.getReal(), machine->tasks_running.getVirtual(), machine->max_starters);
        reason("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n", m,
               machine->max_starters, machine->tasks_running.getReal(), machine->tasks_running.getVirtual());
        return -1;
    }
    if (machine->max_starters - machine->tasks_running.getVirtual() < slots)
        slots = machine->max_starters - machine->tasks_running.getVirtual();
    // Consumable resources: the cluster's floating ones (too few for the
    // node's least number of machines count as none), then the machine's
    // own.
    static const char* const fn = "int Scheduler::get_free_machine_slots(cmStep*, Node*, Machine_Allocation*, int&, bool)";
    const char* st = Step::stateName(step->state);
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
             fn, step->id().chars(), st, step->mplID());
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn,
             machine->name().chars(), step->id().chars(), st, step->mplID());
    int32_t f = floating_task_slots(machine->env().floating, machine, node);
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called resolveHowManyResources NOW for step %s (STATE: %s) mpl: %d.  float_resource_slots=%d\n",
             fn, step->id().chars(), st, step->mplID(), f);
    UiLink<Node>* head = step->nodes.list().get_head();
    // The minimum is read from the first node in the step's list, or is 1 when the list is empty.
    // If floating resources allow 3 slots and the minimum is 4, f becomes 0, n becomes 0 at most,
    // and the machine is refused below.
    const int32_t least = head && head->elem ? head->elem->minInstances() : 1;
    if (f < least) f = 0;
    const int32_t on_machine = consumable_task_slots(machine, node);
    const int32_t n = f < on_machine ? f : on_machine;
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called resolveHowManyResources NOW on machine %s for step %s (STATE: %s) mpl: %d.  "
             "mach_resource_slots=%d\n",
             fn, machine->name().chars(), step->id().chars(), st, step->mplID(), on_machine);
    if (n < 1) {
        dprintfx(D_NEGOTIATE,
                 "CONS: Consumable resource check failed in machine %s for step %s : Scheduler::get_free_machine_slots().\n",
                 machine->name().chars(), step->id().chars());
        reason("Machine %s cannot be used: consumable resource requirement cannot be met.\n", machine->name().chars());
        return -1;
    }
    if (n < slots) slots = n;
    return 0;
}

namespace {
// Atomic so that schedulers made on different threads get different serials. The increment comes
// before the value is used, so the first serial is 1.
std::atomic<uint64_t> schedulers_made{0};
}  // namespace

Scheduler::Scheduler(int32_t type, cmState* state)
    : type_(type),
      state_(state),
      serial_(++schedulers_made),
      bitmap_length_(32),
      bitmap_refresh_(1),
      field4_(0),
      field5_(0),
      available_(ResourceAmount<int>::AMOUNT_AVAILABLE) {
    (void)field4_;
    (void)field5_;
}

Scheduler::~Scheduler() {}

// Can be const because own_env_ is mutable; it is made on the first call that needs it and reused
// afterwards. The creation takes no lock, so that first call must not come from two threads at
// once. The environment made here dies with the scheduler, and references to it must not outlive
// that.
RecordEnv& Scheduler::env() const {
    if (state_) return state_->env();
    // A scheduler without a state places in an environment of its own.
    if (!own_env_) own_env_.reset(new RecordEnv);
    return *own_env_;
}

// Numbers the classes under the classpath lock, then takes the machines in server-path order, each
// under its own lock, and gives their classes the machine's domain number. The numbers live in
// shared class records, so a later machine sees what an earlier one wrote and the outcome depends
// on the path's order.
void Scheduler::scheduler_init() {
    static const char* const fn = "Scheduler::scheduler_init";
    RecordEnv& env = this->env();
    write_lock(env.classpath.lock(), fn, "classpath");
    int32_t number = 0;
    SimpleVector<BT_Path::PList> walk(0, 5);
    env.classpath.do_scan(walk, [](ClassRec* c, void* n, void*) { c->class_number = ++*static_cast<int32_t*>(n); },
                          &number, nullptr);
    release_lock(env.classpath.lock(), fn, "classpath");
    std::vector<int32_t> domains;
    cmState* c = state();
    std::vector<cmMachine*> path;
    if (c)
        c->serverpath.do_scan(
            [](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &path,
            nullptr);
    for (cmMachine* m : path) {
        const char* name = m->name().chars();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
        m->machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
        // Start value for the search for the smallest class number; a machine with no class
        // records keeps it as its domain.
        int32_t domain = 99999999;
        int existing = 0;
        bool stop = false;
        // Say classes A, B and C have numbers 1, 2 and 3. A machine with B and C finds no known
        // domain, so it takes 2 and both classes become 2. A machine with A and C then finds 2
        // known through C, joins it, and A becomes 2 as well, leaving one domain. The callback
        // cannot end each_runclass, so stop makes the remaining calls do nothing and protects the
        // match.
        m->each_runclass([&](RunClassRec* rc) {
            if (stop || !rc->class_rec) return;
            const int32_t d = rc->class_rec->class_number;
            for (int32_t known : domains) {
                if (known == d) {
                    existing = 1;
                    domain = d;
                    stop = true;
                    return;
                }
            }
            if (d < domain) domain = d;
        });
        m->each_runclass([&](RunClassRec* rc) {
            if (rc->class_rec) rc->class_rec->class_number = domain;
        });
        // A joined domain is already in the list; entering it again would raise domain_count_ for
        // no new domain.
        if (!existing) domains.push_back(domain);
        dprintfx(D_NEGOTIATE, "For machine %s, existing domain is %d, its domain is %d\n", name, existing, domain);
        m->machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n", name);
    }
    domain_count_ = static_cast<int32_t>(domains.size());
    dprintfx(D_NEGOTIATE, "Number of domains is %d\n", domain_count_);
}

// The scheduler is stamped even when machine is null, and both stamps share one t. The relaxed
// store passes on the time alone and orders no other memory. The machine's own stamp relies on the
// caller holding that machine's lock.
void Scheduler::inform_changes(cmMachine* machine) {
    const int32_t t = cmclock::now();
    domain_changed_.store(t, std::memory_order_relaxed);
    if (!machine) return;
    machine->bitmap_change_time = t;
    dprintfx(D_FULLDEBUG,
             "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             machine->name().chars(), t);
}

void Scheduler::do_dispatching() {}

void HoldandDefer::do_dispatching() {
    if (cmState* c = state()) c->do_negotiations();
}

// Turns the state into filing, removing or neither, then applies it to the hard and soft queues
// independently, so a step with just a soft limit touches one queue. A log line is written only
// when enqueue or dequeue answers true.
void Scheduler::manage_wallclockqueue(cmStep* s) {
    cmState* c = state();
    StepVars* v = s ? s->stepVars() : nullptr;
    if (!c || !v) return;
    const bool file = s->state == Step::PENDING || s->state == Step::RUNNING;
    const bool unfile = s->state == Step::IDLE || s->state == Step::COMPLETED || s->state == Step::REMOVED;
    if (!file && !unfile) return;
    // A step whose end time is not known (0) is not filed: its limit would
    // seem to have run out at once, and the node would end it.
    if (v->wallClockLimit.hard != QW_LIMIT_NOT_SPECIFIED) {
        // The limit test guards removal as well as filing, so a limit must stay set while its step
        // is queued. Removal does not look at the end time.
        if (file) {
            if (s->end_time > 0 && c->wallclockhardqueue.enqueue(s))
                dprintfx(D_NEGOTIATE,
                         "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                         s->id().chars(), s->end_time);
        } else if (c->wallclockhardqueue.dequeue(s)) {
            dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n",
                     s->id().chars());
        }
    }
    if (v->wallClockLimit.soft != QW_LIMIT_NOT_SPECIFIED) {
        if (file) {
            if (s->soft_end_time > 0 && c->wallclocksoftqueue.enqueue(s))
                dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
                         s->id().chars(), s->soft_end_time);
        } else if (c->wallclocksoftqueue.dequeue(s)) {
            dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n",
                     s->id().chars());
        }
    }
}

// One write lock covers entering the steps, handing over the jobs and clearing the list, so a job
// added by another thread cannot be cleared before it was processed. Without a state, jobs is left
// as it was.
void Scheduler::processNewJobs(std::vector<cmJob*>* jobs) {
    static const char* const fn = "void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    dprintfx(D_PERF_DETAIL, "processNewJobs: Entered\n");
    cmState* c = state();
    if (!c) {
        dprintfx(D_PERF_DETAIL, "processNewJobs: Exiting(%d)\n", 1);
        return;
    }
    write_lock(c->new_jobs_list_lock, fn, "new_jobs_list");
    process_received_steps(*c, c->new_jobs_list);
    for (int i = 0; i < c->new_jobs_list.size(); ++i) {
        // The list's reference either passes to the caller, who must then release it, or is
        // released here; doing neither would leak the job. After rel_ref the job may be gone, so
        // its entry must not be used again before the list is cleared.
        if (jobs)
            jobs->push_back(c->new_jobs_list[i]);
        else
            c->new_jobs_list[i]->rel_ref(fn);
    }
    c->new_jobs_list.clear();
    release_lock(c->new_jobs_list_lock, fn, "new_jobs_list");
    dprintfx(D_PERF_DETAIL, "processNewJobs: Exiting(%d)\n", 2);
}
