// The cluster-wide limits a step must pass before machines are searched
// for it: the running-step limits (maxjobs, the scheduling daemon's
// max_jobs_scheduled) and the task limits (max_total_tasks), and the
// limits of a START_CLASS rule.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "model/ClassRec.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

// A 64-bit amount as an int, held at the int range's ends.
int32_t narrow(int64_t v) {
    // Clamping matters because a plain cast wraps: 4294967295 would become -1, which
    // check_global_quotas takes for an unspecified wall clock limit. Here it becomes 2147483647.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Records a limit's text as a scheduling reason and logs it under the
// check's name.
void limit_reason(const char* check, cmStep* step, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void limit_reason(const char* check, cmStep* step, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text longer than 1023 characters is cut off and still terminated, so a long step, user or
    // class name shortens the message instead of overrunning the buffer.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    SchedulingReasons::add(string(buf));
    // The finished text is passed as an argument, not as the format, so a percent sign inside a
    // name is printed as it stands.
    dprintfx(D_NEGOTIATE, "%s: Step %s: %s", check, step->id().chars(), buf);
}

// Whether a running-step limit is reached: a limit of 0 or more that the
// virtual count has met.
bool reached(int32_t limit, const ResourceAmount<int>& count) { return limit >= 0 && count.getVirtual() >= limit; }

// Whether a task limit is exceeded by the step's minimum tasks.
bool exceeded(int32_t limit, const ResourceAmount<int>& in_use, int64_t minimum) {
    // The sum is formed in 64 bits, so a large minimum cannot wrap. Meeting the limit exactly is
    // allowed: with limit 10 and 6 reserved, a minimum of 4 passes and 5 is refused. A negative
    // limit means no limit.
    return limit >= 0 && minimum + in_use.getVirtual() > limit;
}

// Adds up, over the step's nodes, the smallest number of instances times the initiators per
// instance. Two nodes with 2 instances of 4 and 1 instance of 1 give 9; an empty node list gives
// 0.
int64_t minimum_tasks(cmStep* step) {
    int64_t sum = 0;
    for (UiLink<Node>* l = step->nodes.list().get_head(); l; l = l->next) {
        Node* n = l->elem;
        // The cast comes before the multiplication, so the product is not limited to the int
        // range.
        sum += static_cast<int64_t>(n->minInstances()) * n->initiatorCount(0);
    }
    return sum;
}

}  // namespace

// Returns 0 when the step passes and -1 at the first obstacle, so only that one is reported even
// if several limits are reached. It only compares counts and reserves nothing for the step.
int Scheduler::check_global_quotas(cmStep* step) {
    static const char* const fn = "check_global_quotas";
    dprintfx(D_PERF_DETAIL, "%s: Entered\n", fn);
    // The trace shows the number of the exit taken, 1 to 8, not the return code, which tells apart
    // the refusals that all return -1.
    auto leave = [&](int point, int rc) {
        dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", fn, point);
        return rc;
    };
    const char* sid = step->id().chars();
    // This refusal and the wall clock one return before any running-step limit is examined, so
    // they leave limit_reasons untouched.
    if (step->_flags & cmStep::SCHEDD_DOWN_MARK) {
        QWEXCEPT("Schedd for step %s is not available.", sid);
        return leave(1, -1);
    }
    StepVars* v = step->stepVars();
    // A step without StepVars is treated like one whose limit was not specified.
    const int32_t limit = narrow(v ? v->wallClockLimit.hard : QW_LIMIT_NOT_SPECIFIED);
    dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", sid, limit);
    if (limit == -1) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "Step %s is not scheduled because wall_clock_limit is not specified.\n", sid);
        SchedulingReasons::add(string(buf));
        dprintfx(D_NEGOTIATE, "%s: %s", fn, buf);
        return leave(2, -1);
    }
    const bool backfill = type() == BACKFILL;
    // Clears the whole group of running-step marks before setting the new one, so a mark from an
    // earlier pass does not linger beside the current reason. Bits outside that group are kept.
    auto refuse = [&](uint32_t mark) {
        step->limit_reasons = (step->limit_reasons & ~cmStep::LIMIT_RUNNING_MARKS) | mark;
        return -1;
    };
    // The cast gives null when there is no machine or it is of another type; the check is then
    // skipped, not failed.
    if (cmMachine* sm = dynamic_cast<cmMachine*>(step->schedd_machine)) {
        // The virtual count decides, while the message gives the real one too. Reaching the limit
        // is enough to refuse, since this step would add one more: at limit 3, a virtual count of
        // 2 passes and 3 does not.
        if (reached(sm->max_jobs_scheduled, sm->steps_scheduled)) {
            limit_reason(fn, step, "max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                         sm->max_jobs_scheduled, sm->name().chars(), sm->steps_scheduled.getReal(),
                         sm->steps_scheduled.getVirtual());
            return leave(3, refuse(cmStep::LIMIT_SCHEDD));
        }
    }
    if (UserRec* u = step->user_rec) {
        if (reached(u->max_steps_running, u->steps_running)) {
            limit_reason(fn, step, "maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n",
                         u->max_steps_running, u->recName(), u->steps_running.getReal(), u->steps_running.getVirtual());
            return leave(4, refuse(cmStep::LIMIT_USER));
        }
    }
    if (GroupRec* g = step->group_rec) {
        if (reached(g->max_steps_running, g->steps_running)) {
            limit_reason(fn, step, "maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n",
                         g->max_steps_running, g->recName(), g->steps_running.getReal(), g->steps_running.getVirtual());
            return leave(5, refuse(cmStep::LIMIT_GROUP));
        }
    }
    // The limit for a user within a class is enforced only under the BACKFILL scheduler type;
    // other types go straight on to the class limit.
    if (backfill) {
        if (AuxClassRec* a = step->uclass_rec) {
            if (reached(a->max_steps_running, a->steps_running)) {
                limit_reason(fn, step, "maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n",
                             a->max_steps_running, a->class_rec ? a->class_rec->className() : "",
                             a->owner ? a->owner->recName() : "", a->steps_running.getReal(),
                             a->steps_running.getVirtual());
                return leave(6, refuse(cmStep::LIMIT_CLASS_USER));
            }
        }
    }
    if (ClassRec* c = step->class_rec) {
        if (reached(c->maxjobs, c->steps_running)) {
            limit_reason(fn, step, "maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n", c->maxjobs,
                         c->className(), c->steps_running.getReal(), c->steps_running.getVirtual());
            return leave(7, refuse(cmStep::LIMIT_CLASS));
        }
    }
    // Under BACKFILL a pass leaves earlier marks in place, so there the return value, not a set
    // mark, tells whether this call refused.
    if (!backfill) step->limit_reasons &= ~cmStep::LIMIT_RUNNING_MARKS;
    return leave(8, 0);
}

// Tests whether the step's minimum tasks still fit on top of those reserved for its user, group,
// class-user pair (BACKFILL only) and class, stopping at the first that does not. A missing record
// skips its check.
int Scheduler::check_max_limit(cmStep* step) {
    static const char* const fn = "check_max_limit";
    const int64_t minimum = minimum_tasks(step);
    // int64_t is a different type on different platforms, so this copy matches the %lld in the
    // messages.
    const long long min_ll = minimum;
    const bool backfill = type() == BACKFILL;
    // Unlike the refusal in check_global_quotas, this adds its mark without clearing the others,
    // so task marks from successive calls can accumulate.
    auto refuse = [&](uint32_t mark) {
        step->limit_reasons |= mark;
        return -1;
    };
    if (UserRec* u = step->user_rec) {
        if (exceeded(u->max_total_tasks, u->cur_total_tasks, minimum)) {
            limit_reason(fn, step,
                         "max_total_tasks=%d is to be exceeded for user %s: %d is in use, %d is reserved, %lld minimum is "
                         "needed.\n",
                         u->max_total_tasks, u->recName(), u->cur_total_tasks.getReal(), u->cur_total_tasks.getVirtual(),
                         min_ll);
            return refuse(cmStep::LIMIT_TASKS_USER);
        }
    }
    if (GroupRec* g = step->group_rec) {
        if (exceeded(g->max_total_tasks, g->cur_total_tasks, minimum)) {
            limit_reason(fn, step,
                         "max_total_tasks=%d is to be exceeded for group %s: %d is in use, %d is reserved, %lld minimum "
                         "is needed.\n",
                         g->max_total_tasks, g->recName(), g->cur_total_tasks.getReal(), g->cur_total_tasks.getVirtual(),
                         min_ll);
            return refuse(cmStep::LIMIT_TASKS_GROUP);
        }
    }
    if (backfill) {
        if (AuxClassRec* a = step->uclass_rec) {
            if (exceeded(a->max_total_tasks, a->tasks_in_use, minimum)) {
                limit_reason(fn, step,
                             "max_total_tasks=%d is to be exceeded for class-user %s-%s: %d is in use, %d is reserved, "
                             "%lld minimum is needed.\n",
                             a->max_total_tasks, a->class_rec ? a->class_rec->className() : "",
                             a->owner ? a->owner->recName() : "", a->tasks_in_use.getReal(),
                             a->tasks_in_use.getVirtual(), min_ll);
                return refuse(cmStep::LIMIT_TASKS_CLASS_USER);
            }
        }
    }
    if (ClassRec* c = step->class_rec) {
        if (exceeded(c->max_total_tasks, c->cur_total_tasks, minimum)) {
            limit_reason(fn, step,
                         "max_total_tasks=%d is to be exceeded for class %s: %d is in use, %d is reserved, %lld minimum "
                         "is needed.\n",
                         c->max_total_tasks, c->className(), c->cur_total_tasks.getReal(),
                         c->cur_total_tasks.getVirtual(), min_ll);
            return refuse(cmStep::LIMIT_TASKS_CLASS);
        }
    }
    // Outside BACKFILL, passing every check is what removes the accumulated task marks.
    if (!backfill) step->limit_reasons &= ~cmStep::LIMIT_TASKS_MARKS;
    return 0;
}

// Reads names and counts as parallel lists. With names allclasses, A, B and counts 10, 3, 5, class
// A gets all_limit 10 and class_limit 3. The result tells whether either limit was found.
bool Scheduler::getStartClassConstraints(StartClassRec* rule, ClassRec* cls, int& all_limit, int& class_limit) {
    // Both outputs are set before the null test, so the caller gets INT_MAX, meaning unrestricted,
    // wherever the rule has no matching entry.
    all_limit = INT_MAX;
    class_limit = INT_MAX;
    if (!rule) return false;
    bool found = false;
    int i = 0;
    for (UiLink<string>* l = rule->names.get_head(); l; l = l->next, ++i) {
        // Names beyond the end of the counts have no limit and are ignored.
        if (i >= rule->counts.size()) break;
        const string& name = *l->elem;
        // This name is tested first, so it never sets class_limit. If a name occurs twice, the
        // later count replaces the earlier one. With a null class, only this entry can match.
        if (std::strcmp(name.chars(), "allclasses") == 0) {
            all_limit = rule->counts[i];
            found = true;
        } else if (cls && std::strcmp(name.chars(), cls->className()) == 0) {
            class_limit = rule->counts[i];
            found = true;
        }
    }
    return found;
}
