// The hold-and-defer cycle: the machines, in server-path order, each take
// the best idle step that fits them from the classes they run; a step that
// needs several machines collects them over passes and cycles on the
// assigned and minimum queues and is started when it has them.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "model/CmClock.h"
#include "state/Outbound.h"
#include "state/ports/MachineEvents.h"
#include "model/RejectedStepMach.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/RecordEnv.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "submit/Submit.h"

namespace {

const char* sid(cmStep* s) { return s->id().chars(); }
const char* mname(cmMachine* m) { return m->name().chars(); }

// What one check of a step against a machine decided.
enum class Verdict { PASS, SKIP, SKIP_DEFER };

// One step examined for one machine in one pass.
struct Look {
    cmState& cm;
    cmMachine* machine;
    RunClassRec* runclass;
    cmStep* step;
    // 1 in the pass that takes only preferred machines, 0 in the one after it that takes any
    // machine that fits; check_preferences is the only check that reads it.
    int pass;
    // The step's first node, or null when its node list is empty, so a check that reads the node's
    // fields has to test it first.
    Node* node;
    std::string reason;  // the refusal, for the listener
};

// The two numbers count parameters from 1: fmt is the third and its arguments start at the fourth,
// which lets the compiler match each call's arguments against its format.
Verdict refuse(Look& l, Verdict v, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
Verdict refuse(Look& l, Verdict v, const char* fmt, ...) {
    // The text is for the dispatch listener alone: a machine that walks a
    // long queue in vain formats nothing without one.
    if (!l.cm.dispatch_listener) return v;
    // A longer text is cut to 511 characters and still ends in a zero, as vsnprintf bounds the
    // write by the buffer size.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Some texts are worded for the debug log, with leading tabs and a closing newline; the loops
    // below strip both so the listener gets the bare sentence.
    l.reason = buf;
    while (!l.reason.empty() && (l.reason.back() == '\n' || l.reason.back() == ' ')) l.reason.pop_back();
    while (!l.reason.empty() && l.reason.front() == '\t') l.reason.erase(0, 1);
    // Handing the verdict back lets a check record its reason and refuse in one return statement.
    return v;
}

// A run class gets its run_stamp after a full walk in which nothing fitted, so a step with an
// older stamp has already been refused there. With run_stamp 100.0, a step stamped 90.0 is passed
// over, while one stamped 100.0 or 110.0 is looked at. The verdict is a plain SKIP, so old steps
// do not by themselves mark the class as deferred.
Verdict check_bypass(Look& l) {
    if (l.runclass->run_stamp > l.step->step_stamp) {
        dprintfx(D_PROC, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", sid(l.step),
                 mname(l.machine), l.runclass->run_stamp, l.step->step_stamp);
        l.reason.clear();  // nothing new to say about a step not looked at
        return Verdict::SKIP;
    }
    dprintfx(D_PROC, "Machine %s looking at step %s:\n", mname(l.machine), sid(l.step));
    return Verdict::PASS;
}

// Machines are compared by pointer, so a rejection counts against this very machine record and
// leaves the step open to the others.
Verdict check_rejected(Look& l) {
    UiList<RejectedStepMach>::cursor_t cur = nullptr;
    while (RejectedStepMach* r = l.step->sched().rejected_step_machs.next(cur)) {
        if (r->machine() != l.machine) continue;
        dprintfx(D_PROC, "\tStep %s was recently rejected by machine %s", sid(l.step), mname(l.machine));
        dprintfx(D_PROC | D_NOHEADER, " - step skipped\n");
        return refuse(l, Verdict::SKIP, "recently rejected by machine %s", mname(l.machine));
    }
    return Verdict::PASS;
}

Verdict check_schedd_down(Look& l) {
    // A scheduling daemon that goes down takes its steps off the class
    // queues; a marked step here is left where it is.
    if (l.step->_flags & cmStep::SCHEDD_DOWN_MARK) {
        dprintfx(D_ALWAYS, "Schedd for step %s is not available.\n", sid(l.step));
        return refuse(l, Verdict::SKIP, "its schedd is not available");
    }
    return Verdict::PASS;
}

// Three cases pass: the step's schedd_machine is not a cmMachine, the maximum is negative and so
// means no limit, or the virtual count is still below it. With a maximum of 3, a count of 2 passes
// and 3 is refused; a maximum of 0 refuses every step.
Verdict check_schedd_limit(Look& l) {
    cmMachine* sm = dynamic_cast<cmMachine*>(l.step->schedd_machine);
    if (!sm || sm->max_jobs_scheduled < 0 || sm->steps_scheduled.getVirtual() < sm->max_jobs_scheduled)
        return Verdict::PASS;
    dprintfx(D_PROC, "\tSchedd on machine %s running %d steps with maximum", mname(sm), sm->steps_scheduled.getVirtual());
    dprintfx(D_PROC | D_NOHEADER, " of %d; step skipped\n", sm->max_jobs_scheduled);
    // The mark stays on the step after the look ends, and is cleared by check_group_limit once a
    // later look passes all three limits.
    l.step->limit_reasons = cmStep::LIMIT_SCHEDD;
    return refuse(l, Verdict::SKIP, "schedd on machine %s running %d steps with maximum of %d", mname(sm),
                  sm->steps_scheduled.getVirtual(), sm->max_jobs_scheduled);
}

// One rule serves both users and groups: a missing record or a negative maximum means no limit,
// and the virtual count decides, with the real one only logged. The mark is assigned, not or-ed
// in, so the step carries just the limit that stopped it last.
template <class Rec>
Verdict check_owner_limit(Look& l, Rec* r, const char* what, uint32_t mark) {
    if (!r || r->max_steps_running < 0 || r->steps_running.getVirtual() < r->max_steps_running) return Verdict::PASS;
    dprintfx(D_PROC, "\t%s %s running %d real steps, %d virtual steps with maximum of %d;", what, r->recName(),
             r->steps_running.getReal(), r->steps_running.getVirtual(), r->max_steps_running);
    dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
    l.step->limit_reasons = mark;
    return refuse(l, Verdict::SKIP, "%s %s running %d steps with maximum of %d", what, r->recName(),
                  r->steps_running.getVirtual(), r->max_steps_running);
}
Verdict check_user_limit(Look& l) { return check_owner_limit(l, l.step->user_rec, "User", cmStep::LIMIT_USER); }
Verdict check_group_limit(Look& l) {
    Verdict v = check_owner_limit(l, l.step->group_rec, "Group", cmStep::LIMIT_GROUP);
    // The group check is the last of the three limit checks, so reaching this point means none of
    // them holds the step. Clearing the mark any earlier could wipe out a limit that still
    // applies.
    if (v == Verdict::PASS) l.step->limit_reasons = 0;
    return v;
}

Verdict check_start_expr(Look& l) {
    // Starting at 1 means that an evaluation which succeeds without setting the value counts as
    // TRUE.
    int value = 1;
    if (l.machine->evaluate_start(l.step, l.machine, value) < 0 || value == 0) {
        dprintfx(D_PROC, "\tStart expression could not be evaluated or evaluated to FALSE\n");
        return refuse(l, Verdict::SKIP_DEFER, "START expression of machine %s is FALSE", mname(l.machine));
    }
    return Verdict::PASS;
}

// The rules differ by whether the step already holds machines. The first machine may have to be a
// master, by the step's class; each later one must not be a master-only machine and must not be
// one the step already has.
Verdict check_master(Look& l) {
    const bool master_only = l.machine->flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    cmStep* s = l.step;
    if (s->run_mach_count > 0) {
        if (master_only) {
            dprintfx(D_PROC, "\tSkip master only machine for step with machines assigned\n");
            return refuse(l, Verdict::SKIP, "machine %s is for parallel masters only", mname(l.machine));
        }
        // A step keeps its machines from one cycle to the next while the ASSIGNED flag is cleared
        // at each first pass, so a machine can meet a step it already belongs to. This search
        // keeps it from being counted twice.
        for (int i = 0; i < s->run_mach_count; ++i) {
            if (s->run_mach[i] != l.machine) continue;
            dprintfx(D_PROC, "\tMachine %s already assigned to step %s;", mname(l.machine), sid(s));
            dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
            return refuse(l, Verdict::SKIP, "machine %s already assigned", mname(l.machine));
        }
        return Verdict::PASS;
    }
    if (master_only && s->mode != 1 && s->mode != 2) {
        dprintfx(D_PROC, "\tThis machine can only be used as a parallel job master\n");
        return refuse(l, Verdict::SKIP, "machine %s is for parallel masters only", mname(l.machine));
    }
    // This refusal defers where the other ones here merely skip, so the class gets a defer time
    // and is scanned in full again later.
    if (!master_only && s->class_rec && s->class_rec->requires_master()) {
        dprintfx(D_PROC, "\tThis machine is not reserved for master use only, and job requires a master\n");
        return refuse(l, Verdict::SKIP_DEFER, "machine %s is not a master machine", mname(l.machine));
    }
    return Verdict::PASS;
}

// A step with adapter requirements needs adapters on the machine that can
// serve them all now.
Verdict check_adapters(Look& l) {
    if (l.step->extrasView().adapter_reqs.empty()) return Verdict::PASS;
    // A result of 0 means the adapters cannot serve the step; anything else is good enough here.
    // This is only the question; assign_step has the adapters serve the step if it is picked.
    if (l.cm.check_adapter_usage(l.step, l.machine, l.node, QwAdapter::NOW, 2) != 0) return Verdict::PASS;
    dprintfx(D_PROC, "\tUser space step cannot be assigned, adapter not available.\n");
    return refuse(l, Verdict::SKIP_DEFER, "adapter not available on machine %s", mname(l.machine));
}

// The consumable resources the step's node needs on each machine must be
// free on this one, and those the machine has none of its own for free in
// the cluster's floating resources.
Verdict check_consumables(Look& l) {
    static const char* const fn = "cm::negotiate_steps";
    const char* st = Step::stateName(l.step->state);
    const int mpl = l.step->mplID();
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
             fn, sid(l.step), st, mpl);
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: called initResolveResources on the cluster for step %s (STATE: %s) mpl: %d.\n",
             fn, sid(l.step), st, mpl);
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn,
             mname(l.machine), sid(l.step), st, mpl);
    std::string why;
    // This call alone decides, and its text names the resource for the refusal; the messages
    // around it are trace output. The amounts are booked later, by use_consumables in assign_step.
    const bool fit = consumables_fit(l.machine, l.node, why);
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called resolveResources NOW on machine %s for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n",
             fn, mname(l.machine), sid(l.step), st, mpl, fit ? 1 : -1);
    if (fit) return Verdict::PASS;
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called undoResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn,
             mname(l.machine), sid(l.step), st, mpl);
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: called undoResolveResources for step %s (STATE: %s) mpl: %d.\n", fn,
             sid(l.step), st, mpl);
    return refuse(l, Verdict::SKIP_DEFER, "consumable resource %s on machine %s", why.c_str(), mname(l.machine));
}

Verdict check_memory(Look& l) {
    string why;
    // The sense is reversed here: true means the step is refused, and why then holds the text.
    if (!image_size_refusal(l.step, l.machine, true, why)) return Verdict::PASS;
    dprintfx(D_NEGOTIATE, "%s", why.chars());
    // The finished text goes through a "%s" so that a percent sign in it is not read as a format.
    return refuse(l, Verdict::SKIP, "%s", why.chars());
}

Verdict check_disk(Look& l) {
    // Having exactly the needed space is enough: a step that needs 500 fits on a machine with 500
    // and is refused at 499.
    if (l.machine->disk >= l.step->disk_needed) return Verdict::PASS;
    dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n",
             static_cast<long long>(l.machine->disk), static_cast<long long>(l.step->disk_needed));
    return refuse(l, Verdict::SKIP, "disk space of machine %s below the requirement", mname(l.machine));
}

// Evaluates "<KEY> = (<text>)"; -1 when it cannot be evaluated.
int evaluate_text(const char* key, const string& text, int& value, Context* a, Context* b, Context* c) {
    // The scanner is given a whole assignment, and the parentheses keep the text together as one
    // value: "a || b" under the key REQUIREMENTS becomes "REQUIREMENTS = (a || b)".
    std::string stmt = std::string(key) + " = (" + text.chars() + ")";
    EXPR* e = scan(stmt.c_str());
    // Zeroed before the evaluation, so a text that does not parse leaves FALSE behind rather than
    // an old value.
    value = 0;
    const int rc = e ? evaluate_bool(e, value, a, b, c) : -1;
    free_expr(e);
    return rc < 0 ? -1 : 0;
}

// A node without requirements passes. A text that cannot be evaluated defers, so the class is
// scanned in full again after a while; one that evaluates to FALSE is a plain skip and does not
// start that clock.
Verdict check_requirements(Look& l) {
    if (!l.node || l.node->requirements.empty()) return Verdict::PASS;
    dprintfx(D_NEGOTIATE, "requirement str %s \n", l.node->requirements.chars());
    int value = 0;
    if (evaluate_text("REQUIREMENTS", l.node->requirements, value, l.machine, l.step,
                      l.step->cm_job) < 0) {
        dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", sid(l.step));
        return refuse(l, Verdict::SKIP_DEFER, "requirements cannot yet be determined on machine %s", mname(l.machine));
    }
    if (!value) {
        dprintfx(D_PROC, "\tRequirements FALSE; step skipped\n");
        return refuse(l, Verdict::SKIP, "requirements FALSE on machine %s", mname(l.machine));
    }
    return Verdict::PASS;
}

Verdict check_preferences(Look& l) {
    // Preferences bind in pass 1 only. A step that no preferred machine took there is open in pass
    // 0 to any machine that passes the other checks.
    if (l.pass != 1 || !l.node || l.node->preferences.empty()) return Verdict::PASS;
    int value = 0;
    if (evaluate_text("PREFERENCES", l.node->preferences, value, l.step, l.machine, nullptr) < 0) {
        dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid(l.step));
        // Preferences that cannot be determined count as not met, which merely leaves the step to
        // pass 0.
        value = 0;
    }
    if (!value) {
        dprintfx(D_PROC, "\tRequirements FALSE; step skipped\n");
        return refuse(l, Verdict::SKIP, "machine %s not preferred", mname(l.machine));
    }
    return Verdict::PASS;
}

// The checks, in the order they run; the first refusal ends the look.
struct Check {
    const char* name;
    Verdict (*run)(Look&);
};
// The order carries meaning. The bypass test comes first so that steps already refused cost one
// comparison, and the group limit must follow the schedd and user limits because it clears their
// mark. A check put in front of these can end the look with an old limit mark still on the step.
const Check kChecks[] = {
    {"bypass", check_bypass},          {"rejected", check_rejected},
    {"schedd down", check_schedd_down}, {"schedd limit", check_schedd_limit},
    {"user limit", check_user_limit},  {"group limit", check_group_limit},
    {"start", check_start_expr},       {"master", check_master},
    {"adapters", check_adapters},      {"consumables", check_consumables},
    {"memory", check_memory},          {"disk", check_disk},
    {"requirements", check_requirements}, {"preferences", check_preferences},
};

Node* first_node(cmStep* s) {
    UiLink<Node>* first = s->nodes.list().get_head();
    return first ? first->elem : nullptr;
}

void give_run_mach_room(cmStep* s) {
    // Must run before a machine is written at run_mach[run_mach_count]; the array grows only when
    // full, from 4 slots to 8, 16 and so on.
    if (s->run_mach_count < s->run_mach_slots) return;
    const int32_t slots = s->run_mach_slots > 0 ? s->run_mach_slots * 2 : 4;
    // The empty parentheses set all slots to null, so those past the copied machines do not hold
    // garbage.
    cmMachine** grown = new cmMachine*[slots]();
    for (int i = 0; i < s->run_mach_count; ++i) grown[i] = s->run_mach[i];
    s->replace_run_mach(grown, slots);
}

}  // namespace

// Returns 1 when a step of this class fits, 0 when none does, and -1 when none does but at least
// one was refused for a reason that may pass with time. The pick is carried over from the classes
// walked before, so a result of 1 does not mean that it is now a step of this class.
int cmState::negotiate_steps(cmMachine* machine, RunClassRec* runclass, StepTree& steps, cmStep*& pick, int pass) {
    int result = 0;
    // The walk ends at the first step that fits; nothing changes the queue
    // while it runs (the caller holds "Update Queues").
    steps.walk_while([&](cmStep* s) {
        // Held for one look only and released on both ways out; negotiate_machs locks the winner
        // again before assigning it.
        s->contextLock();
        Look l{*this, machine, runclass, s, pass, first_node(s), {}};
        Verdict v = Verdict::PASS;
        for (const Check& c : kChecks) {
            v = c.run(l);
            if (v != Verdict::PASS) break;
        }
        if (v == Verdict::PASS) {
            // A positive comparison puts the new step ahead of the pick. On a tie the earlier pick
            // stays, so the class visited first wins.
            if (!pick || step_prio_compare(pick, s) > 0) pick = s;
            s->contextUnLock();
            result = 1;
            return false;
        }
        // One deferring step is enough to mark the walk; later plain skips leave the -1 in place,
        // and only a step that fits replaces it.
        if (v == Verdict::SKIP_DEFER) result = -1;
        if (dispatch_listener && !l.reason.empty()) dispatch_listener->refused(s, machine, l.reason.c_str());
        s->contextUnLock();
        return true;
    });
    return result;
}

int cmState::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                 int) {
    QwError* chain = nullptr;
    // Any adapter errors found on the way are collected in the chain. They are explained when
    // nothing can serve the step and dropped when something can.
    const int best = Scheduler::serve_adapter_reqs(step, machine, node, when, 0, false, chain);
    if (best == 0) {
        dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step.\n", sid(step),
                 mname(machine));
        explain_adapter_errors(chain);
        return 0;
    }
    delete chain;
    return best;
}

namespace {

// The machine's adapters serve the step's requirements they took, on the
// cluster's first network.
void serve_adapters(cmMachine* machine, cmStep* step, Node* node) {
    if (step->extrasView().adapter_reqs.empty() || !node) return;
    QwError* chain = nullptr;
    // Asked again for the chosen step, because after its own look the same machine may have been
    // tried for steps of other classes. The loop below reads what the adapters took from this
    // call.
    Scheduler::serve_adapter_reqs(step, machine, node, QwAdapter::NOW, 0, false, chain);
    explain_adapter_errors(chain);
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = machine->adapter_list().list().next(cursor)) {
        if (!a->isCurrent()) continue;
        for (AdapterReq* r : a->takenReqs())
            dprintfx(D_NEGOTIATE, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
                     sid(step), r->sharing == AdapterReq::NOT_SHARED ? 1 : 0, r->subsystem == AdapterReq::US ? 1 : 0,
                     r->comm.chars(), 1);
    }
}

}  // namespace

// Returns 1 when the step has its maximum of machines and the caller should start it, 0 while it
// is still collecting. With a minimum of 2 and a maximum of 4, the first machine puts the step on
// the assigned queue, the second moves it to the minimum queue, the third leaves it there, and the
// fourth takes it off and returns 1. The caller holds the machine lock and the step's context
// lock.
int cmState::assign_step(cmMachine* machine, cmStep* step, Vector<cmMachine*>* changed) {
    // The machine joins the step's first node with a usage record of its
    // own; the roads that give the machines back take it off again.
    Node* node = first_node(step);
    NodeMachineUsage* usage = node ? node->addMachine(machine) : nullptr;
    // Keeps the machine out of pass 0 when it was given away in pass 1, so it takes at most one
    // step per cycle.
    machine->set_flag(cmMachine::ASSIGNED);
    give_run_mach_room(step);
    step->run_mach[step->run_mach_count] = machine;
    if (step->run_mach_count == 0) step->first_machine = machine;
    const int32_t count = ++step->run_mach_count;
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, "Machine %s assigned to step %s as processor %d.\n", mname(machine), sid(step),
             count);
    RunClassRec* rc = step->class_rec ? machine->find_runclass(step->class_rec) : nullptr;
    if (!rc) {
        QWEXCEPT("Server run class record not found for class %s on machine %s, for step %s",
                 step->class_rec ? step->class_rec->className() : "", mname(machine), sid(step));
        return 0;
    }
    // The charge of this machine; decrement_count gives it back on every
    // road out (release, expiry, removal, a start that fails, completion).
    // One instance of the first node on each machine.
    const int32_t t = node ? node->initiatorCount(0) : 1;
    // The amount is recorded with the machine so that exactly this charge can be given back later.
    step->sched().charged_machine_tasks.emplace_back(machine, t);
    rc->count.increaseReal(t);
    machine->tasks_running.increaseReal(t);
    // Steps count once per machine whatever their size: a step with 4 tasks here adds 4 to the
    // task counts and 1 to this one.
    machine->steps_running.increaseReal(1);
    machine->machine_steppath.insert(step);
    step->charged_tasks += t;
    step->total_tasks += t;
    if (step->class_rec) step->class_rec->cur_total_tasks.increaseReal(t);
    if (step->user_rec) step->user_rec->cur_total_tasks.increaseReal(t);
    if (step->group_rec) step->group_rec->cur_total_tasks.increaseReal(t);
    serve_adapters(machine, step, node);
    // A parallel step without network statements talks over IP on the
    // adapter its host (or the machine) names.
    if (step->extrasView().adapter_reqs.empty() && step->mode == 1) step->addIPAdapter(node, machine, usage);
    use_consumables(step, machine, node);
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
             "cm::assign_step", mname(machine), sid(step), Step::stateName(step->state), step->mplID());
    if (dispatch_listener) dispatch_listener->assigned(step, machine, machine_pass_);

    Node* n = first_node(step);
    // A step without a node is treated as needing exactly one machine.
    const int32_t min = n ? n->minInstances() : 1;
    const int32_t max = n ? n->maxInstances() : 1;
    // Used when machines taken earlier, perhaps in former cycles, have not yet been listed for the
    // load adjustment; without a list it does nothing.
    auto all = [&]() {
        for (int i = 0; changed && i < step->run_mach_count; ++i) changed->insert(step->run_mach[i]);
    };
    // The step must be on the queue it is taken from. A miss means that queue and machine count no
    // longer agree, and raises an exception; the same holds for the minimum queue below.
    auto off_assigned = [&]() {
        if (!assignedqueue.dequeue(step)) QWEXCEPT("Step %s not in assigned servers queue.", sid(step));
    };
    auto off_minimum = [&]() {
        if (!dequeue_minimum(step)) QWEXCEPT("Step %s not in minimum servers queue.", sid(step));
    };
    // A one-machine step is complete at once and never enters either queue.
    if (max == 1) {
        if (changed) changed->insert(machine);
        return 1;
    }
    // With equal bounds, say 3 and 3, the step has waited on the assigned queue alone, and none of
    // its machines has been listed as changed yet, so all of them go in now.
    if (count == max && min == max) {
        off_assigned();
        all();
        return 1;
    }
    // Here the minimum is below the maximum, so the step moved to the minimum queue earlier and
    // its machines were listed then; only the new one is added.
    if (count == max) {
        off_minimum();
        if (changed) changed->insert(machine);
        return 1;
    }
    if (count == min) {
        // With a minimum of 1 this is the step's first machine, so it was never put on the
        // assigned queue.
        if (min != 1) off_assigned();
        if (!enqueue_minimum(step)) QWEXCEPT("Step %s already in minimum servers queue.", sid(step));
        all();
        return 0;
    }
    if (count == 1) {
        if (!assignedqueue.enqueue(step))
            dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__,
                     sid(step));
        return 0;
    }
    // Below the minimum nothing is listed: those machines get their load adjustment together once
    // the minimum is reached.
    if (count > min && changed) changed->insert(machine);
    return 0;
}

int cmState::negotiate_machs(Vector<cmMachine*>* changed, int pass) {
    static const char* const fn = "cm::negotiate_machs";
    int found = 0;
    machine_pass_ = pass;
    // One stamp, taken before the walk, serves all classes of the pass, so a step stamped while
    // the pass runs is newer than it and is not bypassed next time.
    const double stamp = cm_now_stamp(env());
    // The path is copied first, so that locking machines and starting steps happens outside the
    // scan of the path itself.
    std::vector<cmMachine*> path;
    serverpath.do_scan([](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); },
                       &path, nullptr);
    for (cmMachine* m : path) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n", mname(m), fn);
        m->machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", mname(m), fn);
        // Runs once; a break leads to the single unlock below, so no early exit leaves the machine
        // locked.
        do {
            if (m->flag(cmMachine::SERVERPATH_PENDING)) {
                dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", mname(m));
                break;
            }
            // Pass 1 opens the cycle and wipes the marks of the last one; pass 0 then leaves out
            // the machines that pass 1 gave away.
            if (pass == 1) {
                m->clear_flag(cmMachine::ASSIGNED);
            } else if (m->flag(cmMachine::ASSIGNED)) {
                break;
            }
            if (m->steps_running.getVirtual() >= m->max_starters) {
                dprintfx(D_NEGOTIATE, "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d\n",
                         mname(m), m->steps_running.getReal(), m->steps_running.getVirtual(), m->max_starters);
                break;
            }
            dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", mname(m), pass);
            // Shared by all classes of the machine, so the best fitting step over all of them is
            // assigned, not the first one found.
            cmStep* pick = nullptr;
            m->each_runclass([&](RunClassRec* rc) {
                ClassRec* cls = rc->class_rec;
                if (!cls) return;
                dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", cls->name, rc->max,
                         rc->count.getVirtual(), cls->class_queue.count());
                if (rc->count.getVirtual() >= rc->max) {
                    dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", cls->name,
                             rc->count.getVirtual(), rc->max);
                    return;
                }
                if (cls->maxjobs >= 0 && cls->steps_running.getVirtual() >= cls->maxjobs) {
                    dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                             cls->name, cls->steps_running.getReal(), cls->steps_running.getVirtual(), cls->maxjobs);
                    return;
                }
                // A non-zero stamp says this class has been walked in vain. It is opened again
                // only by RESCAN, and even then check_bypass lets through only steps that are not
                // older than the stamp.
                if (rc->run_stamp != 0 && !(rc->flags & ClassRec::RESCAN)) return;
                const int r = negotiate_steps(m, rc, cls->class_queue, pick, pass);
                // Only a pass 0 walk that found nothing proves that no step fits, as pass 1 also
                // refuses for preference. After a fit the stamp stays as it was, because the walk
                // stopped there and the steps behind it were not examined.
                if (pass == 0 && r != 1) {
                    // A scan from zero starts a new defer period. Later partial scans keep the
                    // first defer time, so the wait is measured from the first deferral and new
                    // steps do not push it back.
                    if (rc->run_stamp == 0) rc->defer_stamp = 0;
                    if (rc->defer_stamp == 0 && r == -1) rc->defer_stamp = cmclock::now();
                    rc->flags &= ~ClassRec::RESCAN;
                    rc->run_stamp = stamp;
                    dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", rc->run_stamp,
                             rc->defer_stamp);
                }
            });
            if (pick) {
                // Set even when the step only gained a machine and did not start, so the result
                // means that something changed.
                found = 1;
                pick->contextLock();
                if (assign_step(m, pick, changed)) {
                    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n", mname(m), fn);
                    // The step is started without the exclusive machine lock. The shared lock
                    // taken afterwards gives the common release at the end of the loop something
                    // to release.
                    m->machine_lock.v();
                    start_step(pick);
                    dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n",
                             mname(m), fn);
                    m->machine_lock.pr();
                    dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n",
                             mname(m), fn);
                }
                pick->contextUnLock();
            }
        } while (false);
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n", mname(m), fn);
        m->machine_lock.v();
    }
    return found;
}

void cmState::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* increments) {
    static const char* const fn = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
    for (int i = 0; machines && i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        if (!m) continue;
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, mname(m));
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, mname(m));
        // A machine given to several steps in one cycle appears once per
        // step; one that is no longer on the path is left off it.
        if (m->flag(cmMachine::ON_SERVERPATH) && serverpath.do_dequeue(m)) {
            // The load is adjusted while the machine is off the path, and enqueueing it afterwards
            // gives it its place anew. A machine listed twice goes through this twice and gets
            // both adjustments.
            m->clear_flag(cmMachine::ON_SERVERPATH);
            // Without increments, or with a list shorter than the machines, each machine counts
            // for 1.
            if (MachineEvents* events = machine_events)
                events->adjust_loadavg(*this, m, increments && i < increments->size() ? (*increments)[i] : 1);
            // A machine marked pending stays off the path: the mark is used up here instead of
            // putting it back.
            if (m->flag(cmMachine::SERVERPATH_PENDING)) {
                m->clear_flag(cmMachine::SERVERPATH_PENDING);
            } else {
                if (!serverpath.do_enqueue(m, nullptr)) QWEXCEPT("Machine %s already on server list.", mname(m));
                m->set_flag(cmMachine::ON_SERVERPATH);
            }
        }
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, mname(m));
        m->machine_lock.v();
    }
}

void cmState::do_negotiations() {
    static const char* const fn = "do_negotiations";
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    serverpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    // Taken after the serverpath lock and held over both passes, which is what lets
    // negotiate_steps walk the class queues undisturbed.
    lock_queues(*this, fn);
    const timeval begin = cmclock::time_of_day();
    // One time for all machines, so every defer period in this cycle is judged against the same
    // moment.
    const int32_t now = cmclock::now();
    serverpath.do_scan(
        [](cmMachine* m, void* self, void* at) {
            cmState* c = static_cast<cmState*>(self);
            const int32_t t = *static_cast<int32_t*>(at);
            m->machine_lock.p();
            // The resource figures are brought up to date before the passes, whose consumables
            // check depends on them.
            Scheduler::consumableResourceInventoryForMachine(m);
            m->each_runclass([&](RunClassRec* rc) {
                if (rc->run_stamp == 0) return;
                // With an interval of 300 and a deferral at 1000, the class is still held at 1300
                // and is scanned from scratch at 1301. Zeroing the run stamp is what makes old
                // steps visible to check_bypass again.
                if (rc->defer_stamp != 0 && t - rc->defer_stamp > c->rescan_interval) {
                    dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n", mname(m),
                             rc->class_rec ? rc->class_rec->name : "");
                    rc->flags &= ~ClassRec::RESCAN;
                    rc->run_stamp = 0;
                    rc->defer_stamp = 0;
                } else if (rc->class_rec && (rc->class_rec->flags & ClassRec::RESCAN)) {
                    // The request is made on the class and copied to each machine's run class, as
                    // each of them works through it at its own time.
                    rc->flags |= ClassRec::RESCAN;
                }
            });
            m->machine_lock.v();
        },
        this, const_cast<int32_t*>(&now));
    Scheduler::consumableResourceInventoryForCluster(env().floating);
    // Must follow the scan above, which still reads the flags of the classes.
    env().classpath.scan(&ClassRec::set_scan_off, nullptr, nullptr);
    dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", serverpath.count());
    Vector<cmMachine*> changed(0, 5);
    // All machines get their chance at steps that prefer them before pass 0 gives the remaining
    // steps to whatever fits.
    int found = negotiate_machs(&changed, 1);
    found += negotiate_machs(&changed, 0);
    // Left until both passes are done, because it takes machines off the path and puts them back.
    if (changed.size() > 0) adjust_loadavg_machs(&changed, nullptr);
    if (found) {
        request_cycle(CycleRequest::force, "cm::do_negotiations");
    } else {
        // Steps that hold their minimum start short of their maximum only in a cycle where neither
        // pass gave out a machine. They are copied out first because the loop takes them off the
        // very path being read.
        std::vector<cmStep*> waiting;
        minimumpath.for_each([&](cmStep* s) { waiting.push_back(s); });
        for (cmStep* s : waiting) {
            s->contextLock();
            // Off the minimum queue first: an idle step taken off its
            // queues there gives its machines back.
            dequeue_minimum(s);
            // The step starts with the machines it has: one with a minimum of 2 and a maximum of 4
            // may go with 2 or 3.
            start_step(s);
            s->contextUnLock();
        }
    }
    serverpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
    cycle_requested = 0;
    unlock_queues(*this, fn);
    const timeval end = cmclock::time_of_day();
    // The microsecond difference may be negative and still adds up: from 10.9 to 12.1 seconds
    // gives 2 less 0.8, which is 1.2.
    const double elapsed =
        static_cast<double>(end.tv_sec - begin.tv_sec) + static_cast<double>(end.tv_usec - begin.tv_usec) / 1e6;
    cumulative_dispatch_time += elapsed;
    dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed, cumulative_dispatch_time);
}
