/*
 * Keeps the records of job classes, and of a user's share of a class, with limits read from the
 * configuration's class stanzas. ClassRec::get enters a record in the index and only then resolves
 * the rules that name other classes, which may create further records. A reconfiguration reads
 * limits and rules again, and a changed master requirement marks the class for a rescan. For a
 * user's share, test_maxqueued notes when a limit is reached, and check_maxqueued readmits held
 * back steps one by one while there is room.
 */
#include "model/ClassRec.h"
#include "model/CmConfig.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "model/RecordEnv.h"
#include "model/ScanSteps.h"
#include "model/UserRec.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "thread/LockTrace.h"

namespace {

// Allocated with malloc, so the owner has to release it with free, as ~ClassRec does. Null becomes
// an empty name, which lets the name comparisons run without a null test.
char* copy_name(const char* name) {
    const char* text = name ? name : "";
    size_t n = std::strlen(text);
    char* out = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(out, text, n + 1);
    return out;
}

// The class stanza of the name, else the "default" class stanza; null when
// there is neither.  The caller releases the reference.
ClassStanza* class_stanza(const char* name) {
    QwConfig* s = cmconfig::current().own_or_default(string(name), QW_CLASS_STANZA);
    if (!s) return nullptr;
    ClassStanza* c = dynamic_cast<ClassStanza*>(s);
    if (!c) s->rel_ref("class_stanza");
    return c;
}

void clear_owned(UiList<string>& list) {
    while (string* s = list.delete_first()) delete s;
}

}  // namespace

namespace {
const char* run_class_name(RunClassRec* r) { return r->class_rec ? r->class_rec->name : ""; }
}  // namespace

int class_name_compare(void* rec, void* name) {
    return strcmpx(static_cast<ClassRec*>(rec)->name, static_cast<const char*>(name));
}

int auxclass_name_compare(void* rec, void* name) {
    AuxClassRec* a = static_cast<AuxClassRec*>(rec);
    return strcmpx(a->class_rec ? a->class_rec->name : "", static_cast<const char*>(name));
}

int runclass_name_compare(void* rec, void* name) {
    return strcmpx(run_class_name(static_cast<RunClassRec*>(rec)), static_cast<const char*>(name));
}

// ---------------------------------------------------------------- rules

PreemptClassRec::~PreemptClassRec() {
    clear_owned(names);
    classes.destroy(classes.get_cur());
}

StartClassRec::~StartClassRec() {
    clear_owned(names);
    clear_owned(excluded);
    classes.destroy(classes.get_cur());
}

// ---------------------------------------------------------------- ClassRec

ClassRec* IndexRecordTraits<ClassRec>::create(char* name) {
    return new (std::nothrow) ClassRec(name);
}

// The built-in values come first, so that a class without a stanza is still a complete record.
// Both rules stay null until ClassRec::get reads them, because linking them to other classes needs
// the index, which is set only after this constructor.
ClassRec::ClassRec(char* class_name)
    : name(copy_name(class_name)),
      flags(0),
      steps_running(ResourceAmount<int>::AMOUNT_USED),
      num_node_avail(ResourceAmount<int>::AMOUNT_AVAILABLE),
      num_init_avail(ResourceAmount<int>::AMOUNT_AVAILABLE),
      cur_total_tasks(ResourceAmount<int>::AMOUNT_USED),
      preempt_dependency(0),
      maxjobs(-1),
      max_top_dogs(1),
      top_dog_count(0),
      class_number(0),
      max_total_tasks(-1),
      preempt_rule(nullptr),
      start_rule(nullptr),
      class_queue(step_prio_compare),
      class_notqueued(step_prio_compare),
      index(nullptr) {
    ClassStanza* s = class_stanza(name);
    if (!s) {
        // The class keeps the built-in limits: a name that came from a peer
        // must not be able to stop the daemon.
        dprintfx(D_ALWAYS, "ClassRec: Class stanza is NULL.\n");
        return;
    }
    maxjobs = s->max_jobs;
    max_top_dogs = s->max_top_dogs;
    if (s->master_node_requirement) flags |= REQUIRES_MASTER;
    max_total_tasks = s->max_total_tasks;
    dprintfx(D_FULLDEBUG, "Classrec %s, max_total_tasks = %d\n", name, max_total_tasks);
    s->rel_ref("ClassRec::ClassRec(char*)");
}

ClassRec::~ClassRec() {
    delete preempt_rule;
    delete start_rule;
    std::free(name);
}

// Null is looked up as the empty name. Take class a preempting b and b preempting a: get(a) enters
// a, reads its rule and calls get(b), which enters b and finds a already there. At that moment a's
// preempt_rule is still null, as it is set only once its whole list is built, so code reached from
// here must not count on it.
ClassRec* ClassRec::get(BTreeManager<ClassRec, char>& idx, const char* class_name) {
    char* key = const_cast<char*>(class_name ? class_name : "");
    if (ClassRec* found = idx.do_find(key)) return found;
    ClassRec* rec = idx.do_get(key);
    rec->index = &idx;
    // Entered first, rules after: a rule naming this class (or a chain of
    // classes leading back to it) finds the record instead of making it
    // again.
    rec->readPreemptClass();
    rec->readStartClass();
    return rec;
}

// The lists are filled in step: entry i of names, types, methods and classes describes the same
// rule item. An entry "allclasses" gets a null class, as does every entry when the record has no
// index. A named class without a record is made by get, which may lead back into this method.
void ClassRec::readPreemptClass() {
    QwCluster* cluster = cmconfig::cluster();
    const PreemptClassRule* rule =
        cluster ? cluster->getPreemptclass(string(name)) : nullptr;
    delete preempt_rule;
    preempt_rule = nullptr;
    if (!rule) return;
    PreemptClassRec* rec = new PreemptClassRec;
    for (int i = 0; i < rule->names.size(); ++i) {
        const string& entry = rule->names[i];
        rec->names.insert_last(new string(entry));
        rec->types.insert(rule->types[i]);
        rec->methods.insert(rule->methods[i]);
        ClassRec* target = nullptr;
        if (std::strcmp(entry.chars(), "allclasses") != 0 && index) target = get(*index, entry.chars());
        rec->classes.insert_last(target);
    }
    // Leave the index's own cursor on this class, so that a scan of the
    // index that is running this re-read goes on after it.
    if (index) index->do_find(name);
    if (rec->count() > 0) {
        preempt_rule = rec;
    } else {
        delete rec;
    }
}

// Built like the preempt rule, but named classes are only looked up, never created. A rule naming
// a class without a record keeps the name with a null class, and that stays so until this method
// runs again after the class has been entered.
void ClassRec::readStartClass() {
    QwCluster* cluster = cmconfig::cluster();
    const StartClassRule* rule =
        cluster ? cluster->getCMStartclass(string(name)) : nullptr;
    delete start_rule;
    start_rule = nullptr;
    if (!rule) return;
    StartClassRec* rec = new StartClassRec;
    for (int i = 0; i < rule->names.size(); ++i) {
        const string& entry = rule->names[i];
        rec->names.insert_last(new string(entry));
        rec->counts.insert(rule->counts[i]);
        ClassRec* target = nullptr;
        if (stricmp(entry.chars(), "allclasses") != 0 && index) {
            target = index->do_find(const_cast<char*>(entry.chars()));
        }
        rec->classes.insert_last(target);
    }
    for (int i = 0; i < rule->excluded.size(); ++i) rec->excluded.insert_last(new string(rule->excluded[i]));
    if (index) index->do_find(name);
    if (rec->count() > 0) {
        start_rule = rec;
    } else {
        delete rec;
    }
}

// The arguments a and b carry nothing and must be null. Unlike the constructor, which goes on with
// built-in limits, a missing stanza ends the process here.
void ClassRec::reconfig(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b) {
        _qwexcept_File = "ClassRec";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void*>(rec), a, b);
        return;
    }
    ClassStanza* s = class_stanza(rec->name);
    if (!s) {
        dprintfx(D_ALWAYS, "ClassRec::reconfig: Class stanza is NULL.\n");
        std::abort();
    }
    rec->maxjobs = s->max_jobs;
    dprintfx(D_FULLDEBUG, "ClassRec::reconfig:: class name = %s\n", rec->name);
    rec->max_top_dogs = s->max_top_dogs;
    rec->max_total_tasks = s->max_total_tasks;
    dprintfx(D_FULLDEBUG, "Classrec::reconfig %s, max_total_tasks = %d\n", rec->name, rec->max_total_tasks);
    rec->readPreemptClass();
    rec->readStartClass();
    const bool setting = s->master_node_requirement;
    // Only a change of the setting costs a rescan: going from off to on or back restamps the
    // queued steps, while an unchanged setting leaves RESCAN and the stamps alone.
    if (setting && !rec->requires_master()) {
        rec->rescan_class();
        rec->flags |= REQUIRES_MASTER;
    } else if (!setting && rec->requires_master()) {
        rec->rescan_class();
        rec->flags &= ~REQUIRES_MASTER;
    }
    s->rel_ref("static void ClassRec::reconfig(ClassRec*, void*, void*)");
}

// The void pointers must be a Vector of cmStep pointers and a ScanSteps, in that order. The steps
// of both queues are handed on, the queued ones first.
void ClassRec::scan(ClassRec* rec, void* list, void* visitor) {
    if (!rec || !list || !visitor) {
        _qwexcept_File = "ClassRec";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void*>(rec), list, visitor);
        return;
    }
    auto* steps = static_cast<Vector<cmStep*>*>(list);
    auto* v = static_cast<ScanSteps*>(visitor);
    rec->class_queue.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, steps, v); });
    rec->class_notqueued.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, steps, v); });
}

void ClassRec::set_scan_off(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b) {
        _qwexcept_File = "ClassRec";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to ClassRec::set_scan_off (%p %p %p).", static_cast<void*>(rec), a, b);
        return;
    }
    rec->flags &= ~RESCAN;
}

// Sets RESCAN and gives every step in class_queue a fresh stamp, each under its own lock; steps in
// class_notqueued keep theirs. The flag stays until set_scan_off clears it.
void ClassRec::rescan_class() {
    flags |= RESCAN;
    class_queue.for_each([](cmStep* s) {
        s->contextLock();
        s->step_stamp = cm_now_stamp(s->env());
        s->contextUnLock();
    });
}

// ---------------------------------------------------------------- RunClassRec

RunClassRec::RunClassRec(ClassRec* cls)
    : class_rec(cls),
      max(0),
      avail(0),
      preempted_tasks(0),
      count(ResourceAmount<int>::AMOUNT_USED),
      flags(0),
      run_stamp(0.0),
      defer_stamp(0) {}

// ---------------------------------------------------------------- AuxClassRec

AuxClassRec::AuxClassRec(ClassRec* cls, int (*cmp)(void*, void*))
    : at_max(0),
      max_steps_queued(-1),
      max_steps_idle(-1),
      max_steps_running(-1),
      max_total_tasks(-1),
      steps_running(ResourceAmount<int>::AMOUNT_USED),
      tasks_in_use(ResourceAmount<int>::AMOUNT_USED),
      steps_idle(0),
      class_rec(cls),
      owner(nullptr),
      queue(cmp),
      notqueued(cmp) {}

// Returns 1 when the user's limits were read and 0 when a stanza is missing; the limits then keep
// the constructor's -1, which test_maxqueued takes as no limit. The user's own substanza wins over
// "default". The owner is set before either lookup, so reconfig has its name even after a 0.
int AuxClassRec::initialize(UserRec* user) {
    owner = user;
    ClassStanza* s = class_stanza(class_rec ? class_rec->name : "");
    if (!s) {
        dprintfx(D_ALWAYS, "Cannot find the class stanza in AuxClassRec::initialize.\n");
        return 0;
    }
    const string user_name(user ? user->recName() : "");
    QwConfig* sub = s->find_substanza(user_name, QW_CLASS_USER_STANZA);
    if (!sub) sub = s->find_substanza(string("default"), QW_CLASS_USER_STANZA);
    ClassUserStanza* u = sub ? dynamic_cast<ClassUserStanza*>(sub) : nullptr;
    if (!u) {
        if (sub) sub->rel_ref("void AuxClassRec::initialize(UserRec*)");
        s->rel_ref("void AuxClassRec::initialize(UserRec*)");
        dprintfx(D_ALWAYS, "Cannot find the user substanza in AuxClassRec::initialize.\n");
        return 0;
    }
    max_steps_queued = u->max_steps_queued;
    max_steps_idle = u->max_steps_idle;
    max_steps_running = u->max_steps_running;
    max_total_tasks = u->max_total_tasks;
    u->rel_ref("void AuxClassRec::initialize(UserRec*)");
    s->rel_ref("void AuxClassRec::initialize(UserRec*)");
    return 1;
}

// Looks the limits up as initialize does, but a missing class stanza or user substanza ends the
// process. The mark at_max is left alone: a raised limit reaches the held back steps when
// check_maxqueued next runs.
void AuxClassRec::reconfig() {
    static const char* const who = "void AuxClassRec::reconfig()";
    ClassStanza* s = class_stanza(class_rec ? class_rec->name : "");
    if (!s) {
        dprintfx(D_ALWAYS, "cm::reconfig: Class stanza is NULL.\n");
        std::abort();
    }
    const string user_name(owner ? owner->recName() : "");
    QwConfig* sub = s->find_substanza(user_name, QW_CLASS_USER_STANZA);
    if (!sub) sub = s->find_substanza(string("default"), QW_CLASS_USER_STANZA);
    ClassUserStanza* u = sub ? dynamic_cast<ClassUserStanza*>(sub) : nullptr;
    if (!u) {
        dprintfx(D_ALWAYS, "cm::reconfig: User substanza is NULL.\n");
        std::abort();
    }
    max_steps_queued = u->max_steps_queued;
    max_steps_idle = u->max_steps_idle;
    max_steps_running = u->max_steps_running;
    max_total_tasks = u->max_total_tasks;
    dprintfx(D_FULLDEBUG,
             "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
             "max_steps_running=%d, max_total_tasks=%d\n",
             user_name.chars(), class_rec ? class_rec->name : "", max_steps_queued, max_steps_idle,
             max_steps_running, max_total_tasks);
    u->rel_ref(who);
    s->rel_ref(who);
}

// Returns 1 while there is room and 0 at a limit; it sets at_max in the latter case but never
// clears it. A negative limit is no limit, while 0 blocks even an empty queue. With
// max_steps_queued 5, five steps in the queue already give 0.
int AuxClassRec::test_maxqueued() {
    const int queued = queue.count();
    dprintfx(D_QUEUE, "test_maxqueued: class %s user %s (%d): %d queued (%d max) %d idle (%d max).\n",
             class_rec ? class_rec->name : "", owner ? owner->recName() : "", at_max, queued,
             max_steps_queued, steps_idle, max_steps_idle);
    if (max_steps_queued >= 0 && queued >= max_steps_queued) {
        at_max = 1;
        return 0;
    }
    if (max_steps_idle < 0 || steps_idle < max_steps_idle) return 1;
    at_max = 1;
    return 0;
}

namespace {

// Whether a user or group is at its own queued or idle limit (and then
// marks it), with the line of the test.
bool at_own_limit(UserGroupRec* r, bool group, uint32_t mark) {
    if (!r) return false;
    // Preempted and running steps are part of the queued count but are not idle. With 10 queued, 1
    // preempted by the system, 1 by a user and 3 running, 5 are idle: a max_steps_idle of 5 is
    // reached, one of 6 is not.
    const int idle = r->queued - (r->sys_preempted_steps_queued + r->user_preempted_steps_queued) - r->running;
    const int marked = (r->flags & mark) ? 1 : 0;
    if (group) {
        dprintfx(D_QUEUE, "test_maxqueued: group %s (%d): %d queued (%d max), %d idle (%d max).\n",
                 r->recName(), marked, r->queued, r->max_steps_queued, idle, r->max_steps_idle);
    } else {
        dprintfx(D_QUEUE, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n",
                 r->recName(), marked, r->queued, r->max_steps_queued, idle, r->max_steps_idle);
    }
    const bool at = (r->max_steps_queued >= 0 && r->queued >= r->max_steps_queued) ||
                    (r->max_steps_idle >= 0 && idle >= r->max_steps_idle);
    if (at) r->flags |= mark;
    return at;
}

}  // namespace

// Fills the room in the class with held back steps, one per round, because each readmission
// changes the counts that the next test reads. If the class limit itself is reached, the loop ends
// with at_max set.
void AuxClassRec::check_maxqueued() {
    for (;;) {
        if (!test_maxqueued()) return;
        cmStep* chosen = nullptr;
        notqueued.for_each([&](cmStep* s) {
            // Once a step is chosen the rest of the walk does nothing, so the first eligible step
            // in queue order wins. One whose user or group is full is passed over in favour of a
            // later one.
            if (chosen || !(s->_flags & cmStep::HELD_BACK_MARKS)) return;
            if (at_own_limit(static_cast<UserGroupRec*>(s->user_rec), false, UserRec::AT_MAX_QUEUED)) return;
            if (at_own_limit(static_cast<UserGroupRec*>(s->group_rec), true, GroupRec::AT_MAX_QUEUED)) return;
            chosen = s;
        });
        // Room remains but no waiting step may use it, so the class no longer counts as full.
        if (!chosen) {
            at_max = 0;
            return;
        }
        // The queue code moves the step from the not-queued queues into
        // the queues; without a state the step stays held back.
        RecordQueries* q = chosen->env().queries;
        // Done after the walk, since readmission takes the step out of the queue being walked. A
        // refusal ends the loop, as another round could choose the same step again.
        if (!q || !q->readmit_held_back(chosen)) return;
    }
}
