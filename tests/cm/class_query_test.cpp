// The class query's sums over the machines: which machines and classes
// add slots, how MAX_STARTERS, a drain and a class's MAXJOBS limit cut
// them, and the constraint bits the reply carries for each class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/Runpolicy.h"
#include "model/cmMachine.h"
#include "model/RequestParms.h"
#include "requests/QueryClasses.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "../support/TestRecordEnv.h"

namespace {

struct Runclass {
    const char* name;
    int slots;
    bool drained;
};

struct MachineSpec {
    const char* state;
    int max_starters;  // negative: unlimited
    int steps_running;
    std::vector<Runclass> classes;
};

// The machine comes back holding one reference, which the caller drops with rel_ref when done.
cmMachine* make_machine(const std::string& name, const MachineSpec& m) {
    cmMachine* machine = new cmMachine(record_env());
    machine->init(string(name.c_str()));
    machine->get_ref(nullptr);
    machine->startd_state = m.state;
    // Steps and tasks get the same number, as if each running step had one task.
    machine->steps_running.setReal(m.steps_running);
    machine->tasks_running.setReal(m.steps_running);
    QwRunpolicy* policy = machine->getCurrentRunpolicy();
    policy->max_starters = m.max_starters;
    UiList<QwRunclass>::cursor_t rc = nullptr;
    for (const Runclass& c : m.classes) {
        auto* r = new QwRunclass(c.name, c.slots);
        if (c.drained) r->state = QwRunclass::DRAINED;
        policy->runclass_list().insert_last(r, rc);
    }
    return machine;
}

// The constraints are a sum of bits, as the tables below show: 1 when MAX_STARTERS cuts the free
// slots, 2 when it cuts the maximum, 4 when MAXJOBS stops the class. A drain takes away free slots
// but sets no bit.
struct Expect {
    std::string name;
    int free, maximum, constraints;
};

struct Case {
    const char* what;
    std::vector<MachineSpec> machines;
    std::vector<Expect> classes;
};

// Runs the machines one by one through a single query, which adds each to its sums, and reads the
// sums straight from the query; no request or reply goes over the stream. With nothing selected
// the request flags stay as constructed and no class is left out by name.
std::vector<Expect> answer_for(const std::vector<MachineSpec>& machines, const std::vector<std::string>& selected = {}) {
    QwStream stream;
    QueryClassesInboundTransaction q(stream, nullptr);
    if (!selected.empty()) {
        q.request_flags = QueryParms::QUERY_CLASS;
        for (const std::string& s : selected) q.classlist.insert(string(s.c_str()));
    }
    int n = 0;
    for (const MachineSpec& m : machines) {
        cmMachine* machine = make_machine("cq-node" + std::to_string(n++), m);
        q.AddMachineClasses(machine);
        machine->rel_ref(nullptr);
    }
    std::vector<Expect> out;
    // The four arrays share one index, one entry for each class. The entries follow the order in
    // which the machines list their classes, not that of the request, so the expected tables must
    // keep to it.
    for (int i = 0; i < q.class_names.size(); ++i)
        out.push_back({q.class_names[i].chars(), q.free_slots[i], q.maximum_slots[i], q.constraints[i]});
    return out;
}

void expect_same(const std::vector<Expect>& got, const std::vector<Expect>& want, const char* what) {
    // A failed ASSERT leaves only this helper, so the index below stays in range and the caller's
    // next case still runs.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << what;
        EXPECT_EQ(got[i].free, want[i].free) << what << " " << want[i].name;
        EXPECT_EQ(got[i].maximum, want[i].maximum) << what << " " << want[i].name;
        EXPECT_EQ(got[i].constraints, want[i].constraints) << what << " " << want[i].name;
    }
}

}  // namespace

TEST(ClassQuery, SlotsAndConstraintsOverTheMachines) {
    // In the last row the machines give 2, then 1 (MAX_STARTERS 1 below 2 slots), then 3, which
    // makes 6; only the second is cut, and its bits 3 survive the OR. In the row before it, 3
    // starters less 2 running leave 1 free of 3 slots, so bit 1 stands alone.
    const Case cases[] = {
        {"no machine", {}, {}},
        {"MAX_STARTERS below the class's slots", {{"Idle", 4, 0, {{"cq_a", 6, false}}}}, {{"cq_a", 4, 4, 3}}},
        {"unlimited MAX_STARTERS", {{"Idle", -1, 0, {{"cq_a", 6, false}}}}, {{"cq_a", 6, 6, 0}}},
        {"a machine that is down adds nothing",
         {{"Down", 4, 0, {{"cq_a", 2, false}}}, {"Idle", 4, 0, {{"cq_b", 2, false}}}},
         {{"cq_b", 2, 2, 0}}},
        {"a draining machine adds its maximum only",
         {{"Drain", 4, 0, {{"cq_a", 2, false}}}, {"Flush", 4, 0, {{"cq_a", 1, false}}}},
         {{"cq_a", 0, 3, 0}}},
        {"a class drained on one machine",
         {{"Idle", 4, 0, {{"cq_a", 2, true}, {"cq_b", 2, false}}}},
         {{"cq_a", 0, 2, 0}, {"cq_b", 2, 2, 0}}},
        {"a full machine cuts the free slots", {{"Busy", 2, 2, {{"cq_a", 2, false}}}}, {{"cq_a", 0, 2, 1}}},
        {"the machine's room is below the class's",
         {{"Busy", 3, 2, {{"cq_a", 3, false}}}},
         {{"cq_a", 1, 3, 1}}},
        {"one class on three machines: sums and the OR of the bits",
         {{"Idle", 4, 0, {{"cq_a", 2, false}}}, {"Idle", 1, 0, {{"cq_a", 2, false}}}, {"Idle", -1, 0, {{"cq_a", 3, false}}}},
         {{"cq_a", 6, 6, 3}}},
    };
    for (const Case& k : cases) expect_same(answer_for(k.machines), k.classes, k.what);
}

// More steps of a class running than its slots: its free slots are 0,
// never negative; the class record's count is that of the run class.
TEST(ClassQuery, RunningStepsOfTheClass) {
    RecordEnv& env = record_env();
    // The write lock covers the class record's lookup and is let go before the machine's own lock
    // is taken, so this test does not hold the two together.
    write_lock(env.classpath.lock(), "test", "classpath");
    ClassRec* cls = ClassRec::get(env.classpath, "cq_busy");
    release_lock(env.classpath.lock(), "test", "classpath");
    cmMachine* machine = make_machine("cq-busy", {"Idle", 8, 3, {{"cq_busy", 2, false}}});
    machine->machine_lock.p();
    RunClassRec* rc = machine->get_runclass(cls);
    machine->machine_lock.v();
    // Three steps running in two slots would leave -1, which is answered as 0. The machine itself
    // still has room for 8 - 3 = 5, so it is the run class's count that brings the free slots
    // down.
    rc->count.setReal(3);
    QwStream stream;
    QueryClassesInboundTransaction q(stream, nullptr);
    q.AddMachineClasses(machine);
    ASSERT_EQ(q.class_names.size(), 1);
    EXPECT_EQ(q.free_slots[0], 0);
    EXPECT_EQ(q.maximum_slots[0], 2);
    machine->rel_ref(nullptr);
}

// MAXJOBS: 0 lets no step of the class start, a reached positive limit
// neither; the maximum slots still add up.  Without a class record there
// is no such limit.
TEST(ClassQuery, ClassMaxjobsLimit) {
    RecordEnv& env = record_env();
    write_lock(env.classpath.lock(), "test", "classpath");
    ClassRec* none = ClassRec::get(env.classpath, "cq_none");
    ClassRec* full = ClassRec::get(env.classpath, "cq_full");
    ClassRec* room = ClassRec::get(env.classpath, "cq_room");
    release_lock(env.classpath.lock(), "test", "classpath");
    none->maxjobs = 0;
    full->maxjobs = 2;
    full->steps_running.setReal(2);
    // Two of five run, so three more could start, yet all 4 free slots of the two machines are
    // expected: the limit is a yes or no for the class and does not cap the sum.
    room->maxjobs = 5;
    room->steps_running.setReal(2);
    // MAX_STARTERS is unlimited here, which keeps bits 1 and 2 out, so a 4 comes from MAXJOBS
    // alone.
    const MachineSpec m = {"Idle", -1, 0, {{"cq_none", 2, false}, {"cq_full", 2, false}, {"cq_room", 2, false},
                                          {"cq_norecord", 2, false}}};
    expect_same(answer_for({m, m}),
                {{"cq_none", 0, 4, 4}, {"cq_full", 0, 4, 4}, {"cq_room", 4, 4, 0}, {"cq_norecord", 4, 4, 0}},
                "maxjobs");
}

// With the class-list selector only the named classes that a machine
// accepts are in the reply; a named class no machine accepts is absent.
TEST(ClassQuery, SelectedClassesOnly) {
    const MachineSpec m = {"Idle", 4, 0, {{"cq_a", 1, false}, {"cq_b", 1, false}, {"cq_c", 1, false}}};
    // The machine accepts cq_b but nobody asks for it, and cq_zz is asked for but not accepted, so
    // both stay out.
    expect_same(answer_for({m}, {"cq_c", "cq_a", "cq_zz"}), {{"cq_a", 1, 1, 0}, {"cq_c", 1, 1, 0}}, "selected");
}
