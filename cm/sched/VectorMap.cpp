// A step's vector map: per node the machines that pass every static test
// for it (class, limits, processor sets, adapters, REQUIREMENTS), per
// machine the tasks of the step it can take, and the tasks the cluster as
// a whole can give the step.  The map is refreshed incrementally: only the
// machines changed since the last build are judged again, unless the
// step's shape or the machine numbers force a build from scratch.
//
// The tests judge a machine as if it were empty (its configured limits and
// total resources); what is free now is the placement's concern.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/CmClock.h"
#include "model/Consumables.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "model/RecordEnv.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/Runpolicy.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"

namespace {

const char* const kBuild = "void Scheduler::do_create_vector_map(cmStep*)";

// The exclusions of one build, in the order their summary lines are
// written.
enum Exclusion {
    X_USER_SPACE,
    X_CLASS,
    X_MODE,
    X_CONSUMABLE,
    X_STARTERS,
    X_CLASS_INITIATORS,
    X_AFFINITY,
    X_ADAPTER,
    X_UNDETERMINED,
    X_NOT_MET,
    // Not an exclusion: it gives the size of Tally::count.
    X_COUNT
};

// What one build learns over all the machines it judges: how many fell under each exclusion, and
// whether some REQUIREMENTS could not be evaluated yet. A machine may be counted under more than
// one exclusion.
struct Tally {
    int count[X_COUNT] = {};
    bool undetermined = false;
};

void append(cmStep* s, const string& line) { s->sched().static_reasons += line; }

// Counts the machine under the exclusion; the build's first such machine
// leaves its line.
void exclude(cmStep* s, Tally& t, Exclusion x, const string& first_line) {
    if (t.count[x]++ == 0) append(s, first_line);
}

// INT_MAX stands for "no limit" and has to survive the multiplication: INT_MAX times 4 is computed
// in 64 bits, exceeds INT_MAX and comes back as INT_MAX. A negative product gives INT_MAX as well.
int saturating_product(int a, int b) {
    const int64_t p = static_cast<int64_t>(a) * b;
    return p < 0 || p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

// Walks the list from its head and returns null when i is past the end, so a caller must check the
// result or know that the node exists.
Node* node_at(cmStep* s, int i) {
    int k = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next, ++k)
        if (k == i) return l->elem;
    return nullptr;
}

int node_count(cmStep* s) {
    int n = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next) ++n;
    return n;
}

bool uses_user_space(cmStep* s) {
    for (const AdapterReq& r : s->extrasView().adapter_reqs)
        if (r.subsystem == AdapterReq::US) return true;
    return false;
}

// Whether the host-list entry of node n names the machine (or one of its
// aliases).
bool names_machine(cmStep* s, int n, cmMachine* m) {
    // A node without a valid host-list entry names no machine, so when the step has a host list
    // such a node qualifies nowhere.
    const int h = s->host_list_index(n);
    if (h < 0 || h >= s->sched().host_list.size()) return false;
    return m->named(s->sched().host_list[h]);
}

// The class name for messages: the job's own class text when the step has its variables, else the
// class record's name, else an empty string.
const char* class_name(cmStep* s) {
    StepVars* v = s->stepVars();
    return v ? v->jobClass.chars() : (s->class_rec ? s->class_rec->className() : "");
}

}  // namespace

// One machine's qualification for the step's map.
class VectorMapBuild {
public:
    // min_initiators is the initiator count of the step's last node, and geometry says that all
    // nodes share vector 0 instead of having one vector each.
    VectorMapBuild(Scheduler& sched, cmStep* step, int vectors, bool geometry, int min_initiators)
        : sched_(sched), s_(step), vectors_(vectors), geometry_(geometry), min_initiators_(min_initiators) {}

    void qualify(cmMachine* m);
    void summary();
    Tally tally;

private:
    Scheduler& sched_;
    cmStep* s_;
    int vectors_;
    bool geometry_;
    int min_initiators_;
};

// Judges one machine and sets its bits. The caller holds the machine's lock and has cleared its
// old bits, because this method sets bits but does not clear them. The returns before the node
// loop store no task count, so a max_machine_tasks entry should be read only for a machine whose
// bit is set.
void VectorMapBuild::qualify(cmMachine* m) {
    const char* mn = m->name().chars();
    const char* sid = s_->id().chars();
    if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());

    // A machine newer than the step's scheduling daemon cannot serve it;
    // only a step that uses user space is told so.
    if (s_->schedd_machine && s_->schedd_machine->getLastKnownVersion() <= 79 && m->getLastKnownVersion() >= 80) {
        if (uses_user_space(s_))
            exclude(s_, tally, X_USER_SPACE, string::format("Machine %s cannot run user space jobs.\n", mn));
        return;
    }

    RunClassRec* rc = nullptr;
    // The match is by record address, not by name, and the first one wins. A step without a class
    // record matches nothing and is refused with the class exclusion.
    m->each_runclass([&](RunClassRec* r) {
        if (!rc && s_->class_rec && r->class_rec == s_->class_rec) rc = r;
    });
    if (!rc) {
        exclude(s_, tally, X_CLASS, string::format("Machine %s does not support job class %s.\n", mn, class_name(s_)));
        return;
    }
    dprintfx(D_NEGOTIATE, "create_vector_map: pass runclass check\n");

    // A machine that runs only batch jobs takes no interactive job, and
    // one that runs only interactive jobs no batch job.
    const string& mode = m->getCurrentRunpolicy()->machine_mode;
    dprintfx(D_NEGOTIATE, "create_vector_map: machine %s mode is %s\n", mn, mode.chars());
    // A step without a job record is treated as batch, as is job type 0; other types count as
    // interactive.
    const bool batch = !s_->cm_job || s_->cm_job->jobType == 0;
    if (!batch && mode == "batch") {
        exclude(s_, tally, X_MODE,
                string::format("Machine %s in %s mode cannot run a interactive job.\n", mn, mode.chars()));
        return;
    }
    if (batch && mode == "interactive") {
        exclude(s_, tally, X_MODE, string::format("Machine %s in %s mode cannot run a batch job.\n", mn, mode.chars()));
        return;
    }
    dprintfx(D_NEGOTIATE, "create_vector_map: pass machine mode check\n");

    // The machine's own limits, once for all nodes.
    Node* first = node_at(s_, 0);
    const char* st = Step::stateName(s_->state);
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called initializeResourceReqState on the cluster for step %s (STATE: %s) mpl: %d.\n", kBuild, sid,
             st, s_->mplID());
    // The first node's consumable requirements stand for the whole step here. R is a number of
    // tasks and is lowered below to the smallest of the machine's own limits.
    int R = consumable_task_slots(m, first, true);
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called resolveHowManyResources IDEAL on machine %s for step %s (STATE: %s) mpl: %d.\n", kBuild, mn,
             sid, st, s_->mplID());
    // This test and the two after it count the machine but do not return, since min_initiators
    // comes from the last node alone. With nodes of 2 and 4 initiators and R = 3, the machine is
    // counted here, yet the loop below can still accept it for the first node.
    if (R < min_initiators_)
        exclude(s_, tally, X_CONSUMABLE,
                string::format("Machine %s cannot be used: %d tasks possible due to consumable resources.\n", mn, R));
    // A negative max_starters means unlimited, while 0 is a real limit that leaves no room for a
    // task.
    const int S = m->max_starters < 0 ? INT_MAX : m->max_starters;
    const int C = rc->max;
    dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n", mn,
             S, class_name(s_), C);
    if (S < min_initiators_)
        exclude(s_, tally, X_STARTERS, string::format("Machine %s cannot be used: MAX_STARTERS = %d.\n", mn, S));
    if (C < min_initiators_)
        exclude(s_, tally, X_CLASS_INITIATORS,
                string::format("Machine %s cannot be used: class initiators = %d for class %s.\n", mn, C,
                               class_name(s_)));
    // R ends as the smallest of the three limits: 16 tasks by resources, 8 starters and 4 class
    // initiators give 4.
    if (S < R) R = S;
    if (C < R) R = C;

    const RSetReq& rset = s_->sched().rset_req;
    // The affinity check is skipped only when neither side has a say: the machine supports no
    // resource sets, the step asks for none, and it has no processor-core affinity either.
    const bool no_set = m->rset_support == RSET_NONE && rset.rsetType() == RSET_NONE && rset.pcoreReq().affinity_kind == 0;
    const int nodes = node_count(s_);
    // T and A are declared outside the loop because the task limit after it uses the values the
    // loop leaves. A starts at 0, so a machine on which no node reaches the adapter check ends
    // with a limit of 0.
    int T = INT_MAX;
    int A = 0;
    // The REQUIREMENTS verdict is reached at most once per machine, at the first node that passes
    // the other checks, and is then reused for the remaining nodes.
    enum { UNKNOWN, MET, NOT_MET, UNDETERMINED } requirements = UNKNOWN;
    bool not_met_counted = false;
    for (int i = 0; i < nodes; ++i) {
        // Under a task geometry the nodes are tried in geometry order: i is the position in that
        // order and n the node's index in the step. Without one, or past the end of the order, the
        // two are equal.
        const int n = geometry_ && i < s_->sched().geometry_order.size() ? s_->sched().geometry_order[i] : i;
        Node* node = node_at(s_, n);
        if (!node) continue;
        // The affinity and adapter exclusions are counted at the last node only, which keeps a
        // machine from being counted once per node under the same heading.
        const bool last = n == nodes - 1;
        // A step that names its hosts runs each node on its own host.
        if (s_->sched().host_list.size() > 0 && !names_machine(s_, n, m)) continue;
        // The node's tasks must fit on the machine together, so a machine with room for 3 is
        // passed over for a node of 4 but may still serve a smaller one.
        const int inits = node->initiatorCount(0);
        if (R < inits) continue;
        dprintfx(D_NEGOTIATE, "passed checking max count,consumable resource and MAX_STARTERS\n");
        // Switch adapters are asked afresh, on no network in particular.
        ContextList<QwAdapter>::cursor_t ac = nullptr;
        while (QwAdapter* a = m->adapter_list().list().next(ac))
            if (a->isType(QW_SWITCH_ADAPTER))
                if (QwSwitchAdapter* sw = dynamic_cast<QwSwitchAdapter*>(a)) sw->fabric(0);

        // Reset for each node, so that one node's affinity result does not limit the next. When
        // the check is skipped the value stays INT_MAX and restricts nothing.
        T = INT_MAX;
        if (!no_set) {
            Machine_Allocation work;
            work.machine = m;
            placement::PlacingStep placing(s_);
            const int r = sched_.check_rset_usage(node, &work, QwAdapter::CAPACITY, T);
            if (r != 0 && last)
                exclude(s_, tally, X_AFFINITY,
                        string::format("Machine %s cannot be used: %d task%s possible due to affinity requirement.\n",
                                       mn, T, T > 1 ? "s " : ""));
            // A result of -1 rules out this node and goes on to the next, while -2 ends the loop
            // for the machine. Bits already set for earlier nodes stay set in both cases.
            if (r == -1) continue;
            if (r == -2) break;
        }
        // The adapters are judged by capacity, like the affinity above. A result of 0 rules out
        // this node, and the zero stays in A unless a later node replaces it.
        A = sched_.check_adapter_usage(s_, m, node, QwAdapter::CAPACITY, 2);
        if (A == 0) {
            if (last)
                exclude(s_, tally, X_ADAPTER,
                        string::format("Machine %s cannot be used: %d tasks possible due to adapter requirement.\n", mn,
                                       0));
            continue;
        }
        dprintfx(D_NEGOTIATE, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", kBuild, A);
        // Both results are multiplied by the node's initiators so that they can be compared with
        // R, which counts tasks. With 4 initiators, T = 2 and A = 3 become 8 and 12.
        T = saturating_product(T, inits);
        A = saturating_product(A, inits);
        dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Pass adapter check, max_adapter_tasks=%d\n", A);

        if (requirements == UNKNOWN) {
            requirements = MET;
            // The text is taken from the first node, whichever node is being tried, which is why
            // one evaluation is enough for all of them. An empty text counts as met.
            const string& text = first ? first->requirements : string("");
            if (first && text.chars()[0]) {
                string statement;
                // The evaluation has three outcomes: negative when it cannot be decided yet, zero
                // when the machine fails, and any other value when it passes.
                const int v = placement::evaluate_statement("REQUIREMENTS", text, m, s_, statement);
                dprintfx(D_NEGOTIATE, "requirement str %s \n", statement.chars());
                if (v < 0) {
                    dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", sid);
                    requirements = UNDETERMINED;
                } else {
                    requirements = v ? MET : NOT_MET;
                }
            }
        }
        // The verdict falls at the first node to get this far, so no bit has been set for the
        // machine when the loop is left here.
        if (requirements == UNDETERMINED) {
            exclude(s_, tally, X_UNDETERMINED,
                    string::format("Machine %s cannot be used: REQUIREMENTS cannot be determined.\n", mn));
            tally.undetermined = true;
            break;
        }
        if (requirements == MET) {
            // With a geometry the first node that accepts the machine wins, and node_qualified
            // records its position in the geometry order, not its index. With the order 2, 0, 1
            // and a machine that fails node 2 but passes node 0, the value stored is 1.
            if (geometry_) {
                s_->sched().vector_map[0]->set(m->machine_number);
                s_->sched().node_qualified[m->machine_number] = i;
                dprintfx(D_NEGOTIATE, "Step %s seq = %d, n = %d, machine index = %d\n", sid, i, n, m->machine_number);
                break;
            }
            // Without a geometry each node has its own vector, so the loop goes on and the machine
            // can qualify for several nodes.
            s_->sched().vector_map[n]->set(m->machine_number);
            continue;
        }
        // The loop continues after a failed verdict when there is no geometry, so this flag keeps
        // the machine from being counted again at each further node.
        if (!not_met_counted) {
            exclude(s_, tally, X_NOT_MET, string::format("Machine %s cannot be used: REQUIREMENTS not met.\n", mn));
            not_met_counted = true;
        }
        dprintfx(D_NEGOTIATE, "\tRequirements fails for step %s\n", sid);
        if (geometry_) break;
    }
    // The smallest of the limits, where T and A are what the last node to reach their checks left
    // behind. With T = 8, A = 12 and R = 10 the machine can take 8 tasks. T is left out when the
    // affinity check was skipped.
    int L = no_set ? (A < R ? A : R) : std::min(std::min(T, A), R);
    s_->sched().max_machine_tasks[m->machine_number] = L;
    dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: cm_step->max_machine_tasks[%d] = %d\n", m->machine_number, L);
    StepScheduleResult::storeMachineTasksMet(L);
}

// Appends one line per exclusion that occurred, in the order of the table below. It runs once,
// after the last machine, because the counts are complete only then.
void VectorMapBuild::summary() {
    struct Line {
        Exclusion x;
        const char* format;
        bool does;  // "machine does" / "machines do"
        bool with_class;
    };
    const cmJob* job = s_->cm_job;
    const bool batch = !job || job->jobType == 0;
    const Line lines[] = {
        {X_USER_SPACE, "%d machine%s cannot run user space jobs.\n", false, false},
        {X_CLASS, "%d machine%s not support job class %s.\n", true, true},
        {X_MODE, batch ? "%d machine%s cannot run a batch job.\n" : "%d machine%s cannot run a interactive job.\n", false,
         false},
        {X_CONSUMABLE, "%d machine%s not have enough consumable resources.\n", true, false},
        {X_STARTERS, "%d machine%s cannot be used: MAX_STARTERS value is not large enough.\n", false, false},
        {X_CLASS_INITIATORS, "%d machine%s not have enough initiators for class %s.\n", true, true},
        {X_AFFINITY, "%d machine%s cannot meet the affinity requirement.\n", false, false},
        {X_ADAPTER, "%d machine%s cannot meet the adapter requirement.\n", false, false},
        {X_UNDETERMINED, "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", false, false},
        {X_NOT_MET, "%d machine%s cannot be used: REQUIREMENTS not met.\n", false, false},
    };
    for (const Line& l : lines) {
        const int c = tally.count[l.x];
        if (c <= 0) continue;
        // The suffix supplies both the plural and the verb: a class exclusion reads "1 machine
        // does not support" or "3 machines do not support", while the "cannot" lines need just the
        // "s".
        const char* suffix = l.does ? (c > 1 ? "s do" : " does") : (c > 1 ? "s" : "");
        // Formats with a class name take three arguments and the others two, so with_class must
        // agree with the format string in its table row.
        append(s_, l.with_class ? string::format(l.format, c, suffix, class_name(s_))
                                : string::format(l.format, c, suffix));
    }
}

void Scheduler::create_vector_map(cmStep* step) {
    static const char* const fn = "void Scheduler::create_vector_map(cmStep*)";
    StepVars* v = step->stepVars();
    cmJob* job = step->cm_job;
    // Only a coscheduled step with a job record brings its siblings along; any other step is built
    // alone, under whatever lock the caller holds on it.
    if (!v || !(v->flags & StepVars::coschedule) || !job) {
        do_create_vector_map(step);
        return;
    }
    // Every coscheduled step of the job gets its map: the caller's step
    // under its own lock promoted, the others each under a write lock.
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* js = job->getFirstCoscheduleStep(cursor); js; js = job->getNextCoscheduleStep(cursor)) {
        cmStep* other = dynamic_cast<cmStep*>(js);
        if (!other) continue;
        // The caller's step is already locked, so its lock is promoted for the build and demoted
        // afterwards, leaving the caller with the kind of lock it came with.
        if (other == step) {
            placement::promote_step(step, fn, 1);
            do_create_vector_map(step);
            placement::demote_step(step, fn, 2);
        } else {
            placement::lock_step_write(other, fn, 3);
            do_create_vector_map(other);
            placement::release_step(other, fn, 4);
        }
    }
}

// Builds the map under the serverpath lock. do_create_vector_map walks the machine order kept
// there without locking it itself, so the lock has to span the whole build. Without a state
// nothing is done.
void Scheduler::step_init(cmStep* step) {
    cmState* c = state();
    if (!c) return;
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in Scheduler::step_init\n");
    c->serverpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in Scheduler::step_init\n");
    create_vector_map(step);
    c->serverpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Scheduler::step_init\n");
}

// Brings one step's map up to date in three stages. It first decides whether the vectors can stay,
// must grow or must be made anew; then it works out how many tasks the cluster as a whole allows
// the step; and only if that covers the step's minimum does it judge machines, each under its own
// lock. The reasons for refusals are gathered in static_reasons along the way.
void Scheduler::do_create_vector_map(cmStep* s) {
    dprintfx(D_PERF, "do_create_vector_map: Entered\n");
    cmState* c = state();
    const int nodes = node_count(s);
    if (!c || nodes == 0) {
        dprintfx(D_PERF, "do_create_vector_map: Exiting(%d)\n", 1);
        return;
    }
    // The last node's count serves as the per-machine minimum for the messages and the early
    // exclusions. The return above for a step without nodes makes this lookup possible.
    const int min_initiators = node_at(s, nodes - 1)->initiatorCount(0);
    const char* sid = s->id().chars();
    dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Create_vector_map is called for step %s\n", sid);
    const bool geometry = s->extrasView().taskGeometry.chars()[0] != '\0';
    const int V = geometry ? 1 : nodes;
    const int32_t machine_number = env().next_machine_number;

    // The vectors belong to the step's map. Each slot is set to null after the delete, so nothing
    // keeps pointing at a freed vector before the new ones are stored.
    auto drop_vectors = [&](int count) {
        for (int k = 0; k < count && k < s->sched().vector_map.size(); ++k) {
            delete s->sched().vector_map[k];
            s->sched().vector_map[k] = nullptr;
        }
    };
    bool create = false;
    if (s->sched().vector_map.size() == 0 || !s->sched().vector_map[0]) {
        create = true;
    } else if (V > s->sched().vector_map.size()) {
        dprintfx(D_FULLDEBUG, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                 s->sched().vector_map.size(), V);
        // All the old vectors go, not just the missing ones added, because the new map is filled
        // from scratch.
        drop_vectors(s->sched().vector_map.size());
        create = true;
    } else if (s->recreate_step_vector > 0) {
        // A positive recreate_step_vector forces new vectors even when no machine has changed,
        // which is why it is tested before the early return below.
        dprintfx(D_FULLDEBUG, "create_vector_map: recreate_step_vector = %d\n", s->recreate_step_vector);
        drop_vectors(V);
        create = true;
    } else if (s->sched().vector_map_bits >= machine_number && domain_changed() < s->sched().vector_map_time) {
        // The map is current when it covers the present machine numbers and the last change is
        // strictly older than the build. A change stamped with the same time as the build counts
        // as newer, so it is not missed.
        dprintfx(D_PERF, "do_create_vector_map: Exiting(%d)\n", 2261);
        return;
    } else if (s->sched().vector_map_bits < machine_number && bitmap_length_ <= machine_number) {
        // The machine numbers have outgrown the common bitmap length, so the vectors are replaced
        // by longer ones instead of being resized.
        drop_vectors(V);
        create = true;
    } else {
        // Vectors made by a build before another step's raised the length
        // are grown to it, so every machine number has its bit.
        for (int k = 0; k < V; ++k)
            if (s->sched().vector_map[k] && s->sched().vector_map[k]->size() < bitmap_length_) s->sched().vector_map[k]->resize(bitmap_length_);
        s->sched().vector_map_bits = machine_number;
    }
    if (create) {
        dprintfx(D_FULLDEBUG, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 static_cast<int>(placement::index_copy(c->serverpath).order.size()), machine_number, bitmap_length_);
        while (machine_number >= bitmap_length_) bitmap_length_ += 32;
        // The length has just been raised in steps of 32 until it exceeds the machine number: for
        // machine number 64 a length of 64 becomes 96. The assignment relies on the subscript to
        // extend vector_map, which may be empty at this point.
        for (int k = 0; k < V; ++k) s->sched().vector_map[k] = new BitVector(bitmap_length_, 0);
        s->sched().vector_map_bits = machine_number;
    }
    // New vectors start with all bits clear, so every machine in the order must be judged,
    // including those unchanged since the last build.
    const bool full = create;

    if (!s->extrasView().adapter_reqs.empty())
        dprintfx(D_NEGOTIATE, "Step %s has adapter req't; count is %d\n", sid,
                 static_cast<int>(s->extrasView().adapter_reqs.size()));
    // The text starts over with each build. In a refresh the exclusion lines therefore speak only
    // of the machines judged again.
    s->sched().static_reasons = string("");

    int64_t min_tasks = 0;
    // The least number of tasks the step can start with: two instances of a 4-initiator node and
    // one of a 3-initiator node give 11. The sum is kept in 64 bits and capped at INT_MAX
    // afterwards.
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next)
        min_tasks += static_cast<int64_t>(l->elem->min_instances) * l->elem->initiatorCount(0);
    const int min_total = min_tasks > INT_MAX ? INT_MAX : static_cast<int>(min_tasks);
    append(s, string::format("Minimum initiators needed: %d per machine, %d total.\n", min_initiators, min_total));

    // The cluster's own limit: the tasks its floating consumable resources
    // could serve with nothing in use, capped by the user's, group's and
    // class's limits.
    const char* st = Step::stateName(s->state);
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called initializeResourceReqState on the cluster for step %s (STATE: %s) mpl: %d.\n", kBuild, sid,
             st, s->mplID());
    UiLink<Node>* head = s->nodes.list().get_head();
    // As on the machines, the first node's requirements are used for the whole step.
    int cap = floating_task_slots(s->env().floating, nullptr, head ? head->elem : nullptr, true);
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called resolveHowManyResources IDEAL on the cluster for step %s (STATE: %s) mpl: %d.\n", kBuild,
             sid, st, s->mplID());
    if (cap < min_total) append(s, string::format("Floating consumable resources can only support %d tasks\n", cap));
    // A missing user, group or class record counts as -1, the same as a record without a limit.
    const int user_max = s->user_rec ? s->user_rec->max_total_tasks : -1;
    const int group_max = s->group_rec ? s->group_rec->max_total_tasks : -1;
    const int class_max = s->class_rec ? s->class_rec->max_total_tasks : -1;
    const char* user = s->cm_job ? s->cm_job->owner.chars() : (s->user_rec ? s->user_rec->recName() : "");
    const char* group = s->group_rec ? s->group_rec->recName() : "";
    const struct {
        int limit;
        const char* format;
        const char* name;
    } limits[] = {{user_max, "max_total_tasks = %d for user %s\n", user},
                  {group_max, "max_total_tasks = %d for group %s\n", group},
                  {class_max, "max_total_tasks = %d for class %s\n", class_name(s)}};
    for (const auto& l : limits) {
        if (l.limit < 0) continue;
        // Starting from a cap of 100, a user limit of 40, no group limit and a class limit of 25
        // give 25.
        if (l.limit < cap) cap = l.limit;
        // Each limit is compared with the minimum by itself, so the step is told of each one that
        // is too small, not just the tightest. For a minimum of 32, limits of 40 and 25 leave a
        // line for the 25 alone.
        if (l.limit < min_total) append(s, string::format(l.format, l.limit, l.name));
    }
    const int class_maxjobs = s->class_rec ? s->class_rec->maxjobs : -1;
    // A class that may run no jobs leaves no tasks at all, whatever the other limits say. Other
    // values of maxjobs do not affect the cap here.
    if (class_maxjobs == 0) {
        cap = 0;
        append(s, string::format("maxjob = %d for class %s\n", 0, class_name(s)));
    }
    // Stored before the test against the minimum, so the step carries the current cap even when no
    // machine is judged.
    s->sched().max_cluster_tasks = cap;
    dprintfx(D_NEGOTIATE | D_RESERVATION,
             "AR: Create_vector_map: step %s: max_total_tasks=%d/%d/%d(user/group/class), "
             "maxjobs=%d/%d/%d(user/group/class)\n",
             sid, user_max, group_max, class_max, -1, -1, class_maxjobs);
    dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
             sid, min_total, cap);

    const std::vector<cmMachine*>& order = placement::index_copy(c->serverpath).order;
    // Takes the machine out of all the step's vectors, and under a geometry marks it as serving no
    // node with -1. Both uses below hold the machine's lock.
    auto clear_machine = [&](cmMachine* m) {
        for (int k = 0; k < V; ++k)
            if (s->sched().vector_map[k]) s->sched().vector_map[k]->clear(m->machine_number);
        if (geometry) s->sched().node_qualified[m->machine_number] = -1;
    };
    // If the cluster cannot give the minimum, judging machines is pointless. Their bits are still
    // cleared, so that an earlier build's map does not go on offering machines to the step.
    if (cap < min_total) {
        dprintfx(D_NEGOTIATE | D_RESERVATION,
                 "AR: Create_vector_map: step %s: cm_step->max_cluster_tasks<min_tasks, vector_map will not be "
                 "created.\n",
                 sid);
        append(s, string("The total resources in the cluster is not enough to run this step.\n"));
        // The refusal text is complete here, since no exclusion lines will follow, and is handed
        // to the step as its messages.
        s->setMessages(s->sched().static_reasons);
        for (cmMachine* m : order) {
            m->machine_lock.p();
            clear_machine(m);
            m->machine_lock.v();
        }
        // Stamping the time lets later calls take the early return until the domain changes, the
        // machine numbers grow or new vectors are asked for.
        s->sched().vector_map_time = cmclock::now();
    } else {
        VectorMapBuild build(*this, s, V, geometry, min_initiators);
        for (cmMachine* m : order) {
            const char* mn = m->name().chars();
            dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", kBuild, mn);
            m->machine_lock.p();
            dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", kBuild, mn);
            // A refresh leaves unchanged machines with the bits they have. The comparison includes
            // equality, so a machine changed at the very time of the last build is judged again.
            if (full || m->bitmap_change_time >= s->sched().vector_map_time) {
                // The old bits must go first: a machine that qualified before and now fails would
                // otherwise stay in the map.
                clear_machine(m);
                build.qualify(m);
            }
            m->machine_lock.v();
            dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::create_vector_map\n",
                     mn);
        }
        build.summary();
        append(s, placement::drained_machines_text(env()));
        // An undetermined REQUIREMENTS expression may have an answer later without any machine
        // changing. A time of 0 makes the map look older than any change, so the next call judges
        // the machines again instead of returning early.
        s->sched().vector_map_time = build.tally.undetermined ? 0 : cmclock::now();
    }

    for (int k = 0; k < V; ++k) {
        if (!s->sched().vector_map[k]) continue;
        char* text = s->sched().vector_map[k]->output_vector();
        dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Step %s vector[%d]: %s\n", sid, k, text ? text : "");
        // output_vector hands over an array that is freed here, and deleting a null one does
        // nothing.
        delete[] text;
    }
    if (geometry) {
        dprintfx(D_NEGOTIATE, "Step %s node_qualified array:\n", sid);
        for (int i = 0; i < s->sched().vector_map_bits; ++i)
            dprintfx(D_NEGOTIATE, i + 1 < s->sched().vector_map_bits ? "%d " : "%d \n", s->sched().node_qualified[i]);
    }
    if (s->recreate_step_vector > 0) {
        // The request is cleared only after the rebuild it asked for. The early return for a
        // missing state or a step without nodes leaves it standing, so a later call still honours
        // it.
        s->recreate_step_vector = 0;
        dprintfx(D_NEGOTIATE, "Resetting recreate_step_vector to 0\n");
    }
    dprintfx(D_PERF, "do_create_vector_map: Exiting(%d)\n", 2790);
}
