// Class records: one ClassRec per job class, one RunClassRec per class on a
// machine, one AuxClassRec per class for each user and each group, and the
// preempt and start rules a class may hold.
//
// Class records are created on first reference and live as long as the
// daemon; a reconfiguration re-reads them in place.  They carry no lock:
// the class index ("classpath") guards the set of them, the queue code the
// step queues and counters.
#pragma once

#include <cstdint>
#include <vector>

#include "index/BTreeManager.h"
#include "model/StepTree.h"
#include "model/cmStep.h"
#include "stream/Vector.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"
#include "util/UiList.h"

class ClassRec;
class cmStep;
class UserRec;
class ScanSteps;

// The preempt rule of a class: per entry the class name, its class record
// (none for "allclasses"), the preempt type (0 ALL, 1 ENOUGH) and the
// preempt method code.
class PreemptClassRec {
public:
    PreemptClassRec() = default;
    ~PreemptClassRec();
    PreemptClassRec(const PreemptClassRec&) = delete;
    PreemptClassRec& operator=(const PreemptClassRec&) = delete;

    int count() const { return names.get_count(); }

    UiList<string> names;     // owned
    UiList<ClassRec> classes; // parallel to names; null for "allclasses"
    Vector<int> types;
    Vector<int> methods;
};

// The start rule of a class: per entry the class name, its class record
// (none for "allclasses" and for a class without a record), and the count;
// then the classes an "allclasses" entry does not count.
class StartClassRec {
public:
    StartClassRec() = default;
    ~StartClassRec();
    StartClassRec(const StartClassRec&) = delete;
    StartClassRec& operator=(const StartClassRec&) = delete;

    int count() const { return names.get_count(); }

    UiList<string> names;     // owned
    UiList<ClassRec> classes; // parallel to names
    Vector<int> counts;
    UiList<string> excluded;  // owned
};

class ClassRec {
public:
    enum : uint32_t { REQUIRES_MASTER = 0x1, RESCAN = 0x2 };

    // The record of a class with its limits from the class stanza (the
    // "default" class stanza when the class has none).  Its rules are read
    // by ClassRec::get once the record is in the class index.
    explicit ClassRec(char* name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    // Find-or-create lookup in a class index whose lock the caller holds.
    // A record made here is entered in the index first and then reads its
    // preempt and start rules, so rules that name each other (directly or
    // through a chain) create every record once and end.  Never null.
    static ClassRec* get(BTreeManager<ClassRec, char>& index, const char* name);

    // Index scan callbacks.
    static void reconfig(ClassRec* rec, void* a, void* b);
    static void scan(ClassRec* rec, void* list, void* visitor);
    static void set_scan_off(ClassRec* rec, void* a, void* b);

    // Marks the class for a rescan and stamps every step of the class queue.
    void rescan_class();
    // (Re)build the rules from the cluster configuration.
    void readPreemptClass();
    void readStartClass();

    const char* className() const { return name; }
    bool requires_master() const { return (flags & REQUIRES_MASTER) != 0; }
    bool rescan_marked() const { return (flags & RESCAN) != 0; }

    char* name;
    uint32_t flags;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> num_node_avail;
    ResourceAmount<int> num_init_avail;
    ResourceAmount<int> cur_total_tasks;
    int32_t preempt_dependency;
    int32_t maxjobs;
    int32_t max_top_dogs;
    int32_t top_dog_count;
    int32_t class_number;
    int32_t max_total_tasks;
    PreemptClassRec* preempt_rule;
    StartClassRec* start_rule;
    StepTree class_queue;
    StepTree class_notqueued;

    // The index the record lives in; set by get.
    BTreeManager<ClassRec, char>* index;
};

// A class on one machine.
class RunClassRec {
public:
    explicit RunClassRec(ClassRec* cls);

    // Apply the requirement of count to its virtual values (give back,
    // take) or to its real and virtual values.  before and after hold the
    // machine's free initiators per view around the same change of its
    // tasks_running.
    void increaseVirtualResourcesByRequirements(std::vector<int>& before, std::vector<int>& after);
    void decreaseVirtualResourcesByRequirements(std::vector<int>& before, std::vector<int>& after);
    void decreaseRealResourcesByRequirements(std::vector<int>& before, std::vector<int>& after);
    void move_virtual(std::vector<int>& before, std::vector<int>& after, bool give);

    ClassRec* class_rec;
    int32_t max;
    int32_t avail;
    int32_t preempted_tasks;
    ResourceAmount<int> count;
    uint32_t flags;
    double run_stamp;
    int32_t defer_stamp;
};

// One user's or one group's view of a class.
class AuxClassRec {
public:
    AuxClassRec(ClassRec* cls, int (*cmp)(void*, void*));

    // Takes the user's limits of the class from the class stanza's user
    // substanza (the "default" one when the user has none).  Answers 1, or
    // 0 after a D_ALWAYS line when neither stanza exists; the limits then
    // stay -1.
    int initialize(UserRec* user);
    // Takes the limits again from the current configuration, as
    // initialize does; a missing stanza or substanza is a broken invariant.
    void reconfig();
    // 1 when the owner may have one more step of this class queued.
    int test_maxqueued();
    // Re-admits held-back steps while the limits allow; each goes from the
    // not-queued queues into the queues through the process's state
    // (RecordQueries::readmit_held_back).
    void check_maxqueued();

    // The step flags that mark a step held back by a max-queued limit
    // (user, group, user's class).
    static constexpr int32_t HELD_BACK_MARKS = cmStep::HELD_BACK_MARKS;
    char at_max;
    int32_t max_steps_queued;
    int32_t max_steps_idle;
    int32_t max_steps_running;
    int32_t max_total_tasks;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> tasks_in_use;
    int32_t steps_idle;
    ClassRec* class_rec;
    UserRec* owner;
    StepTree queue;
    StepTree notqueued;
    // Set while the ordering keys of the steps on `queue` from `keys_first`
    // to its end wait to be given out in the user's order at the end of an
    // intake pass; `keys_last` is then the step holding the last of their
    // keys in the system order, `keys_floor` the one holding the first.
    bool keys_deferred = false;
    cmStep* keys_first = nullptr;
    cmStep* keys_last = nullptr;
    cmStep* keys_floor = nullptr;
};

int class_name_compare(void* rec, void* name);
int auxclass_name_compare(void* rec, void* name);
int runclass_name_compare(void* rec, void* name);

// The class index makes missing records and holds them uncounted.
template <>
struct IndexRecordTraits<ClassRec> {
    static constexpr bool counted = false;
    static const char* type_name() { return "ClassRec"; }
    static constexpr bool creates_missing = true;
    static ClassRec* create(char* name);
    static void print(ClassRec* rec) { index_print_class(rec->name); }
};
