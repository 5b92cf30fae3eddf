#include "state/UserQueues.h"
#include "model/CmClock.h"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Intake.h"
#include "model/JobAttributes.h"
#include "state/Outbound.h"
#include "state/Queues.h"
#include "state/ports/SchedulerPort.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"

namespace {

// The states in which a received step can be filed as it is.
bool arrival_state_ok(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::NOTRUN:
        case Step::NOTQUEUED:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING: return true;
        default: return false;
    }
}

// The states a step taken over from a scheduling daemon's copy can be filed
// in (every state the state queues take from a caller).
bool fileable_state(int state) { return arrival_state_ok(state) || state == Step::TERMINATED; }

void hold_back(cmStep* s) {
    if (s->uclass_rec) s->uclass_rec->notqueued.insert(s);
    if (s->gclass_rec) s->gclass_rec->notqueued.insert(s);
}

int idle_count(const UserGroupRec& r) {
    return r.queued - r.sys_preempted_steps_queued - r.user_preempted_steps_queued - r.running;
}

// The user's (group's) limit test, with its D_QUEUE line; a limit below 0
// is none.
bool user_at_limit(const UserRec& u) {
    dprintfx(D_QUEUE, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n", u.recName(),
             (u.flags & UserRec::AT_MAX_QUEUED) ? 1 : 0, u.queued, u.max_steps_queued, idle_count(u),
             u.max_steps_idle);
    return (u.max_steps_queued >= 0 && u.queued >= u.max_steps_queued) ||
           (u.max_steps_idle >= 0 && idle_count(u) >= u.max_steps_idle);
}

bool group_at_limit(const GroupRec& g) {
    dprintfx(D_QUEUE, "test_maxqueued: group %s (%d): %d queued (%d max), %d idle (%d max).\n", g.recName(),
             (g.flags & GroupRec::AT_MAX_QUEUED) ? 1 : 0, g.queued, g.max_steps_queued, idle_count(g),
             g.max_steps_idle);
    return (g.max_steps_queued >= 0 && g.queued >= g.max_steps_queued) ||
           (g.max_steps_idle >= 0 && idle_count(g) >= g.max_steps_idle);
}

void log_record_counts(const char* fmt, const UserGroupRec& r) {
    dprintfx(D_FULLDEBUG, fmt, r.recName(), r.queued, r.running, r.max_steps_queued, r.max_steps_idle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             r.sys_preempted_steps_queued, r.user_preempted_steps_queued);
}

bool never_queued(cmStep* s) {
    switch (s->state) {
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::REMOVED:
        case Step::REMOVE_PENDING:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::NOTRUN:
        case Step::NOTQUEUED:
        case Step::COMPLETED: return true;
        case Step::IDLE: return (s->_flags & cmStep::SCHEDD_DOWN_MARK) != 0;
        default: return false;
    }
}

// The dependency of a step: 1 true, 0 false, -1 not decidable yet.  The
// step's dependency text is parsed as the whole right-hand side of its own
// statement: it means what it means in parentheses, but a text that only
// parses inside them (one that closes them early) does not parse at all,
// so no text of the peer's can reach outside its own expression.
int evaluate_dependency(cmStep* s) {
    if (s->dependency.empty()) return 1;
    const string bare = string("DEPENDENCY = ") + s->dependency;
    const string shown = string("DEPENDENCY = (") + s->dependency + ")";
    EXPR* e = scan(bare.chars());
    dprintfx(D_FULLDEBUG, "Step %s has dependency %s \n", s->id().chars(), shown.chars());
    int result = 1;
    const int rc = e ? evaluate_bool(e, result, s->cm_job, s) : -1;
    free_expr(e);
    if (rc < 0 && result) return -1;
    return result ? 1 : 0;
}

// ---- key repositioning ----

// A step whose place in the system-ordered queues depends on its keys.
bool on_prio_state_queue(const cmStep* s) {
    return s->state == Step::IDLE || s->state == Step::PREEMPTED || s->state == Step::PREEMPT_PENDING;
}

// Takes a step met during repositioning off the queues its keys order: its
// group class queue and, for a step waiting to run, its state queue.  The
// step is locked until put_back.
bool lift(cmState& self, cmStep* c) {
    step_context_lock(c);
    if (!c->gclass_rec || !c->gclass_rec->queue.remove(c))
        QWEXCEPT("Step %s not in group class queue.", c->id().chars());
    const bool queued = on_prio_state_queue(c);
    if (queued) self.dequeue_step(c);
    return queued;
}

void put_back(cmState& self, cmStep* c, bool state_queue) {
    if (!c->gclass_rec || !c->gclass_rec->queue.insert(c))
        QWEXCEPT("Step %s already in group class queue.", c->id().chars());
    if (state_queue) self.enqueue_step(c);
    step_context_unlock(c);
}

// Among one user's steps of one class the user class queue gives the order
// the user asked for.  A new step that the user placed before (after)
// steps which the system order puts behind (ahead of) it exchanges its
// ordering keys along that chain, so that afterwards the system order of
// the chain follows the user's order: new takes the key of the first step
// of the chain, each step the key of the next, and the last the key new
// had.  Steps whose priority was fixed by a modification keep their keys;
// in the forward direction only idle steps take part.
void reposition_keys(cmState& self, cmStep* s, AuxClassRec* uc) {
    dprintfx(D_FULLDEBUG, "New step id - %s, New StepCnt %d\n", s->id().chars(), s->sequence_number);

    if (cmStep* prev = uc->queue.before(s)) {
        dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %d\n", prev->id().chars(),
                 prev->sequence_number);
        if (step_prio_compare(prev, s) > 0) {
            dprintfx(D_FULLDEBUG, "Reposition previous steps on system queues\n");
            cmStep* cur = s;
            bool cur_queued = false;
            for (cmStep* cand = prev; cand && step_prio_compare(cand, cur) > 0; cand = uc->queue.before(cur)) {
                const bool cand_queued = lift(self, cand);
                self.swap_key(cur, cand);
                if (cur != s) put_back(self, cur, cur_queued);
                cur = cand;
                cur_queued = cand_queued;
            }
            if (cur != s) put_back(self, cur, cur_queued);
        }
    }

    if (cmStep* next = uc->queue.after(s)) {
        dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %d\n", next->id().chars(), next->sequence_number);
        if (step_prio_compare(next, s) < 0) {
            dprintfx(D_FULLDEBUG, "Reposition following steps on system queues\n");
            cmStep* cur = s;
            bool cur_queued = false;
            for (cmStep* cand = next; cand && step_prio_compare(cand, cur) < 0;) {
                if (cand->state != Step::IDLE) {
                    cand = uc->queue.after(cand);
                    continue;
                }
                const bool cand_queued = lift(self, cand);
                self.swap_key(cur, cand);
                if (cur != s) put_back(self, cur, cur_queued);
                cur = cand;
                cur_queued = cand_queued;
                cand = uc->queue.after(cand);
            }
            if (cur != s) put_back(self, cur, cur_queued);
        }
    }
}

// ---- repositioning held over to the end of an intake pass ----
//
// In one intake pass a user often files many steps of a class that each
// come last in the system order among the user's steps of the class (a
// later arrival with the same system priority).  When such a step is placed
// before some of them in the user's order, its chain hands the ordering keys
// along every step that follows it; filed one by one, n such steps cost n
// squared.  Such a chain only reads and moves the steps that follow the new
// step in the user's order, and passes over those that are not idle.  While
// the new step comes after each of them in the system order and the idle
// ones are plain (no fixed or favoured priority, no reservation, no
// machines), of the new step's system priority and in system order, the
// outcome of any number of these filings is known: the keys of the idle
// steps of the stretch from the first new step to the end of the user's
// order, sorted in the system order, held by those steps in the user's
// order.  The steps before the stretch, and those in it that are not idle,
// keep their keys.  The pass then files each such step with its own keys
// and gives out the stretch's keys once, when it ends or as soon as anything
// else touches one of the user's steps of the class: each step whose key
// changes leaves its group class queue and its state queue and comes back
// with the new key, as the chain would have done it.  A new step
// that no chain would pass (one that comes last in both orders, as a user's
// submissions of one priority do) is filed at once, and nothing is walked.
// With the chain's own debug lines enabled the chain is walked step by step.

using KeyPass = cmState::KeyPass;

bool chain_lines_enabled() { return dprintf_flag_is_set(D_FULLDEBUG | D_QUEUE | D_LOCKING); }

// An idle queued step whose keys a chain may move without any other effect
// than its re-filing, with the system priority `q`.
bool plain_idle(const cmStep* c, int32_t q) {
    return c->state == Step::IDLE && (c->step_flags & cmStep::QUEUED_STEP) &&
           !(c->_flags & (cmStep::SCHEDD_DOWN_MARK | cmStep::SYSPRIO_FIXED | cmStep::FAVOURED | cmStep::HOLD_BITS)) &&
           c->extrasView().reservation_id.length() == 0 && c->extrasView().requested_reservation_id.length() == 0 &&
           c->q_sysprio == q && c->run_mach_count == 0 && !(c->run_mach && c->run_mach_slots > 0 && c->run_mach[0]) &&
           c->starting == 0 && c->schedView().top_dog == nullptr && !c->preempt_marked;
}

// A new step that stays idle on the waiting queues once it is filed.
bool stays_idle(const cmStep* s) {
    const StepVars* v = const_cast<cmStep*>(s)->stepVars();
    const int32_t start_date = v ? v->startdate : 0;
    return plain_idle(s, s->q_sysprio) && !(start_date != 0 && start_date > cmclock::now());
}

// Whether a chain of new step s would pass the steps after `from` in uc's
// user order, up to `until` (not included; null for the end), as the
// stretch's keys are given out: the idle ones plain, of s's system priority
// and in system order, the last of them before `bound` in it; the others
// (which a chain passes over) before s.  `first` is the first idle one
// (null when there is none).
bool plain_stretch(AuxClassRec* uc, cmStep* s, cmStep* from, cmStep* until, cmStep* bound, cmStep*& first) {
    bool ok = true;
    cmStep* last = nullptr;
    first = nullptr;
    uc->queue.walk_after(from, [&](cmStep* c) {
        if (c == until) return false;
        if (c->state != Step::IDLE) {
            ok = step_prio_compare(c, s) < 0;
            return ok;
        }
        ok = plain_idle(c, s->q_sysprio) && (!last || step_prio_compare(last, c) < 0);
        if (!first) first = c;
        last = c;
        return ok;
    });
    return ok && (!last || step_prio_compare(last, bound) < 0);
}

// Files new step s on uc's user class queue and decides whether its
// repositioning can wait for the end of the pass (true) or is to be walked
// now (false).  When it cannot wait, keys that wait on uc are given out
// first, so that the chain sees every key where it belongs.
bool file_holding_over(cmState& self, cmStep* s, AuxClassRec* uc) {
    KeyPass& pass = self.key_pass;
    const bool may_wait = pass.open && !chain_lines_enabled() && stays_idle(s);
    // A waiting stretch takes a new step only when it comes after all of
    // the stretch's keys.
    if (uc->keys_deferred &&
        !(may_wait && s->q_sysprio == uc->keys_last->q_sysprio && step_prio_compare(uc->keys_last, s) < 0))
        settle_user_keys(self, uc, s);
    uc->queue.insert(s);
    if (!may_wait) return false;
    cmStep* first = nullptr;
    if (uc->keys_deferred) {
        // Placed inside the stretch, its chain would run to the stretch's
        // end.
        if (step_uprio_compare(uc->keys_first, s) < 0) {
            uc->keys_last = s;
            return true;
        }
        // Placed before it, its chain would pass the steps between and then
        // the stretch, which such steps join.
        cmStep* prev = uc->queue.before(s);
        if (!(prev && step_prio_compare(prev, s) > 0) &&
            plain_stretch(uc, s, s, uc->keys_first, uc->keys_floor ? uc->keys_floor : s, first)) {
            uc->keys_first = s;
            uc->keys_last = s;
            if (first) uc->keys_floor = first;
            return true;
        }
        // The stretch lies after s: giving its keys out leaves s alone.
        settle_user_keys(self, uc, s);
    }
    // A step the user placed after one that follows it in the system order
    // walks back at once; one that no chain would pass needs nothing.
    cmStep* prev = uc->queue.before(s);
    if (prev && step_prio_compare(prev, s) > 0) return false;
    cmStep* next = uc->queue.after(s);
    if (!next || step_prio_compare(next, s) > 0) return false;
    if (!plain_stretch(uc, s, s, nullptr, s, first)) return false;
    uc->keys_deferred = true;
    uc->keys_first = s;
    uc->keys_last = s;
    uc->keys_floor = first;
    pass.waiting.push_back(uc);
    return true;
}

}  // namespace

void settle_user_keys(cmState& self, AuxClassRec* uc, cmStep* held) {
    if (!uc || !uc->keys_deferred) return;
    cmStep* const from = uc->keys_first;
    uc->keys_deferred = false;
    uc->keys_first = uc->keys_last = uc->keys_floor = nullptr;
    // The steps of the stretch that are not idle keep their keys: a chain
    // passes over them.
    std::vector<cmStep*> steps{from};
    uc->queue.walk_after(from, [&](cmStep* c) {
        if (c->state == Step::IDLE) steps.push_back(c);
        return true;
    });
    // Every step here has the one system priority, so the keys sort by date
    // and arrival.
    std::vector<std::pair<int32_t, unsigned int>> keys;
    keys.reserve(steps.size());
    for (cmStep* c : steps) keys.emplace_back(c->order_date, c->sequence_number);
    std::sort(keys.begin(), keys.end());
    std::vector<size_t> moved;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i]->order_date != keys[i].first || steps[i]->sequence_number != keys[i].second) moved.push_back(i);
    }
    if (moved.empty()) return;
    // All moving steps leave their queues before any takes its new key: a
    // key is unique in the system-ordered queues.
    auto locked = [held](cmStep* c, auto fn) {
        if (c != held) step_context_lock(c);
        fn();
        if (c != held) step_context_unlock(c);
    };
    std::vector<char> queued(moved.size(), 0);
    for (size_t k = 0; k < moved.size(); ++k) {
        cmStep* c = steps[moved[k]];
        locked(c, [&] {
            if (!c->gclass_rec || !c->gclass_rec->queue.remove(c))
                QWEXCEPT("Step %s not in group class queue.", c->id().chars());
            queued[k] = on_prio_state_queue(c);
            if (queued[k]) self.dequeue_step(c);
        });
    }
    for (size_t k = 0; k < moved.size(); ++k) {
        cmStep* c = steps[moved[k]];
        locked(c, [&] {
            c->order_date = keys[moved[k]].first;
            c->sequence_number = keys[moved[k]].second;
        });
    }
    for (size_t k = 0; k < moved.size(); ++k) {
        cmStep* c = steps[moved[k]];
        locked(c, [&] {
            if (!c->gclass_rec->queue.insert(c)) QWEXCEPT("Step %s already in group class queue.", c->id().chars());
            if (queued[k]) self.enqueue_step(c);
        });
    }
}

UserKeyPass::UserKeyPass(cmState& self) : self_(self) { self.key_pass.open = true; }

UserKeyPass::~UserKeyPass() {
    KeyPass& pass = self_.key_pass;
    // Settling may not open new waits: the pass is closed first.
    pass.open = false;
    std::vector<AuxClassRec*> waiting;
    waiting.swap(pass.waiting);
    for (AuxClassRec* uc : waiting) settle_user_keys(self_, uc, nullptr);
}

void add_to_user(cmState& self, cmStep* s) {
    UserRec* u = s->user_rec;
    GroupRec* g = s->group_rec;
    AuxClassRec* uc = s->uclass_rec;
    AuxClassRec* gc = s->gclass_rec;
    if (!u || !g || !uc || !gc) {
        dprintfx(D_ALWAYS, "Step %s has no user or group record; not filed.\n", s->id().chars());
        return;
    }
    if (uc->queue.contains(s)) QWEXCEPT("Step %s already in user class queue.", s->id().chars());
    if (uc->notqueued.contains(s)) QWEXCEPT("Step %s already in user class not queued queue.", s->id().chars());
    if (u->total == 0) QWEXCEPT("User %s step count zero and step %s is queued.", u->recName(), s->id().chars());
    if (gc->queue.contains(s)) QWEXCEPT("Step %s already in group class queue.", s->id().chars());
    if (gc->notqueued.contains(s)) QWEXCEPT("Step %s already in group class not queued queue.", s->id().chars());
    if (g->total == 0) QWEXCEPT("Group %s step count zero and step %s is queued.", g->recName(), s->id().chars());

    if (never_queued(s)) {
        hold_back(s);
        if (s->step_flags & cmStep::QUEUED_STEP) self.unqueue_step(s);
        return;
    }
    if (s->_flags & cmStep::HAS_DEPENDENCY) {
        if (s->step_flags & cmStep::QUEUED_STEP) QWEXCEPT("Unresolved dependent step %s was queued.", s->id().chars());
        const int dep = evaluate_dependency(s);
        if (dep < 0) {
            dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n", s->id().chars());
            hold_back(s);
            return;
        }
        s->_flags &= ~cmStep::HAS_DEPENDENCY;
        if (dep == 0) {
            change_step_state(s, Step::NOTRUN);
            if (s->cm_job) {
                const string attr = string("machine.") + s->name;
                const string none;
                set_job_attribute(s->cm_job, attr.chars(), &none, 0);
            }
            char when[64] = {0};
            const time_t now = cmclock::now();
            ctime_r(&now, when);
            string msg;
            dprintfToBuf(msg, D_NOHEADER | D_NLS, 30, 19,
                         "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                         dprintf_command(), s->id().chars(), when);
            s->messages(msg);
            self.outbound().not_run(s, s->schedd_machine);
            dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", s->id().chars());
            hold_back(s);
            return;
        }
        dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", s->id().chars());
    }

    if (!(s->step_flags & cmStep::QUEUED_STEP)) {
        if (s->state == Step::IDLE) {
            // Every limit is tested (and logged); when one holds the step
            // back, each is tested again to mark all that apply.
            const bool ul = user_at_limit(*u);
            const bool gl = group_at_limit(*g);
            const bool cl = uc->test_maxqueued() == 0;
            if (ul || gl || cl) {
                if (user_at_limit(*u)) {
                    u->flags |= UserRec::AT_MAX_QUEUED;
                    dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued.\n", s->id().chars(), u->recName());
                    s->_flags |= 0x20;
                    log_record_counts("User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", *u);
                }
                if (group_at_limit(*g)) {
                    g->flags |= GroupRec::AT_MAX_QUEUED;
                    dprintfx(D_QUEUE, "Step %s not queued; group %s at max queued.\n", s->id().chars(), g->recName());
                    s->_flags |= 0x40;
                    log_record_counts("Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", *g);
                }
                if (uc->test_maxqueued() == 0) {
                    dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued for class %s.\n", s->id().chars(),
                             u->recName(), s->class_rec ? s->class_rec->className() : "");
                    s->_flags |= 0x80;
                    uc->at_max = 1;
                }
                hold_back(s);
                return;
            }
        }
        s->step_flags |= cmStep::QUEUED_STEP;
        u->queued += 1;
        g->queued += 1;
    }
    if (!file_holding_over(self, s, uc)) reposition_keys(self, s, uc);
    if (!gc->queue.insert(s)) QWEXCEPT("Step %s already in group class queue.", s->id().chars());
}

void add_step_queue(cmState& self, cmStep* s) {
    const char* const label = "void add_step_queue(cm&, cmStep*)";
    if (cmMachine* m = dynamic_cast<cmMachine*>(s->schedd_machine)) {
        if (!m->schedd_steppath.enqueue(s, s)) QWEXCEPT("Step %s already in schedd queue.", s->id().chars());
        m->schedd_step_entered(s);
    }
    const bool listing = dprintf_flag_is_set(D_QUEUE);
    if (listing) {
        dprintfx(D_QUEUE, "Adding new step %s to system\n", s->id().chars());
        dprintfx(D_QUEUE, "Queues before adding new step\n");
        dprintfx(D_QUEUE, "\n");
        cmState::show_queues(s);
    }
    step_context_lock(s);
    if (!arrival_state_ok(s->state)) {
        // Hold and deferral are derived again from the step's own settings
        // when it is filed Idle; a state no queue takes is not trusted.
        dprintfx(D_ALWAYS, "Step %s arrived in state %s (%d); entered as Idle.\n", s->id().chars(),
                 Step::stateName(s->state), s->state);
        change_step_state(s, Step::IDLE);
    }
    s->get_ref(label);
    add_to_user(self, s);
    self.enqueue_step(s);
    step_context_unlock(s);
    if (listing) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after adding new step\n");
        cmState::show_queues(s);
        dprintfx(D_QUEUE, "\n");
    }
    s->rel_ref(label);
}

void update_step_queue(cmState& self, cmStep* known, Step* received) {
    step_context_lock(known);
    if (known->_flags & cmStep::SCHEDD_DOWN_MARK) {
        if (known->state == Step::IDLE) QWEXCEPT("Step %s schedd is down but step is IDLE.", known->id().chars());
        known->_flags &= ~cmStep::SCHEDD_DOWN_MARK;
        if (known->state == Step::NOTQUEUED) {
            self.dequeue_step(known);
            out_of_user_notqueued(known);
            known->_flags &= ~cmStep::HELD_BACK_MARKS;
            dprintfx(D_FULLDEBUG, "Moving step %s to queued queue.\n", known->id().chars());
            add_to_user(self, known);
            self.enqueue_step(known);
            self.request_cycle(CycleRequest::mark);
        }
    }
    known->step_flags &= ~cmStep::SF_VERIFY;
    if (known->state == Step::REMOVE_PENDING) {
        step_context_unlock(known);
        return;
    }
    auto normalise = [received](int to) { change_step_state(received, to); };
    switch (received->state) {
        case Step::UNEXPANDED: normalise(Step::IDLE); break;
        case Step::REMOVE_PENDING: normalise(Step::REMOVED); break;
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING: normalise(Step::RUNNING); break;
        case Step::PENDING: normalise(Step::STARTING); break;
        default: break;
    }
    const int ks = known->state, rs = received->state;
    if (ks != rs) {
        bool take = false, differs = false;
        switch (ks) {
            case Step::IDLE:
            case Step::COMPLETED:
            case Step::REMOVED:
            case Step::CANCELED:
            case Step::VACATED:
            case Step::NOTRUN: differs = true; break;
            case Step::PENDING: take = rs != Step::IDLE; break;
            case Step::STARTING: take = rs != Step::IDLE; differs = !take; break;
            case Step::RUNNING:
                differs = rs == Step::IDLE || rs == Step::STARTING;
                take = !differs;
                break;
            case Step::HOLD:
            case Step::DEFERRED:
            case Step::NOTQUEUED: differs = rs != Step::IDLE; break;
            default: break;
        }
        if (differs)
            dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", ks,
                     known->id().chars(), rs);
        if (take && !fileable_state(rs)) {
            // The queues have no place for a step in that state: filing it
            // would end the daemon on the strength of a peer's report.
            dprintfx(D_ALWAYS, "Step %s: status %d from the Schedd cannot be filed; status %d kept.\n",
                     known->id().chars(), rs, ks);
            take = false;
        }
        if (take) {
            if (rs == Step::COMPLETED) known->extras().completionCode = received->extrasView().completionCode;
            dprintfx(D_FULLDEBUG, "Changing status of step %s from %d to %d.\n", known->id().chars(), ks, rs);
            self.dequeue_step(known);
            change_step_state(known, rs);
            self.manage_wallclock(known);
            self.enqueue_step(known);
            self.request_cycle(CycleRequest::mark);
        }
    }
    step_context_unlock(known);
}
