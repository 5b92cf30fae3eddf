// The central manager's machine record: numbering, defaults, the
// reservation list by specification, the step lists and run classes.
#include <gtest/gtest.h>

#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/LogCapture.h"
#include "record/Specification.h"
#include "expr/Expr.h"
#include "../support/TestRecordEnv.h"

#include <string>

namespace {

// The caller owns the machine and must delete it. Constructing it against the shared record
// environment also gives it a number and a slot in machine_table.
cmMachine* new_machine(const char* name) {
    cmMachine* m = new cmMachine(record_env());
    m->init(string(name));
    return m;
}

}  // namespace

TEST(RecordsMachine, NumbersAreDenseAndNeverReused) {
    RecordEnv& env = record_env();
    cmMachine* a = new_machine("num-a");
    cmMachine* b = new_machine("num-b");
    EXPECT_EQ(b->machine_number, a->machine_number + 1);
    EXPECT_EQ(env.machine_table[a->machine_number], a);
    EXPECT_EQ(env.machine_table[b->machine_number], b);
    // The number is saved because b cannot be read once it is deleted.
    const int gone = b->machine_number;
    delete b;
    // Deletion empties the slot but does not hand the number back. If a had 4 and b had 5, slot 5
    // stays null, c gets 6 and the next number is 7.
    EXPECT_EQ(env.machine_table[gone], nullptr);
    cmMachine* c = new_machine("num-c");
    EXPECT_EQ(c->machine_number, gone + 1);
    EXPECT_EQ(env.next_machine_number, c->machine_number + 1);
    delete a;
    delete c;
}

TEST(RecordsMachine, FreshMachineDefaults) {
    cmMachine* m = new_machine("fresh");
    EXPECT_STREQ(m->startd_state.chars(), "Down");
    EXPECT_EQ(m->schedd_state_code, 7);
    EXPECT_EQ(m->flags(), 0x100u);
    EXPECT_EQ(m->down_count, 0);
    EXPECT_EQ(m->pending_steppath.count() + m->running_steppath.count() + m->machine_steppath.count(), 0);
    EXPECT_EQ(m->runclass_count(), 0);
    // This is the largest signed 32-bit value, so no time of that type compares later than it.
    EXPECT_EQ(m->_next_reservation_setup_begin_time, 2147483647);
    EXPECT_EQ(m->steps_scheduled.getReal(), 0);
    delete m;
}

TEST(RecordsMachine, ReservationListBySpecification) {
    cmMachine* m = new_machine("resv");
    // Held by the test (one reference each) for as long as the machine's
    // path holds them.
    cmReservation res[2] = {cmReservation(record_env()), cmReservation(record_env())};
    // The first pass reads the list while it is empty. The reservations are added after its
    // checks, so the second pass finds r.1 and r.2.
    for (int round = 0; round < 2; ++round) {
        Element* e = m->fetch(QW_MachineReservationList);
        // An empty list still answers with an element holding an array of size 0, not with null.
        ASSERT_NE(e, nullptr);
        // The test has to stop here on a wrong type, because the static_casts below depend on it.
        ASSERT_EQ(e->type(), QW_ARRAY);
        EXPECT_EQ(static_cast<ArrayElement*>(e)->element_type(), QW_STRING);
        auto* arr = static_cast<ArrayElement*>(e);
        EXPECT_EQ(arr->owns_vector(), 1);
        auto* names = static_cast<Vector<string>*>(arr->vector());
        ASSERT_NE(names, nullptr);
        ASSERT_EQ(names->size(), round == 0 ? 0 : 2);
        if (round == 1) {
            EXPECT_STREQ((*names)[0].chars(), "r.1");
            EXPECT_STREQ((*names)[1].chars(), "r.2");
        }
        e->deallocate();  // owns its vector: nothing leaks
        for (int i = 0; i < 2; ++i) {
            res[i].reservation_id = string(i == 0 ? "r.1" : "r.2");
            // Start time, id and order of adding all agree, so the expected order of names does
            // not tell which of them decides it.
            res[i].startTime = 100 + i;
            res[i].get_ref(nullptr);
            m->addReservation(&res[i]);
        }
    }
    // Another specification is the library machine's.
    m->cpus = 12;
    Element* cpus = m->fetch(QW_MachineCpus);
    ASSERT_NE(cpus, nullptr);
    // Starts at a value other than the expected 12, so a conversion that writes nothing is
    // noticed.
    int v = 0;
    EXPECT_TRUE(cpus->to_int(v));
    EXPECT_EQ(v, 12);
    cpus->deallocate();
    // The reservations live on this test's stack, so the machine must let go of them while both
    // still exist.
    for (cmReservation& r : res) m->removeReservation(&r);
    delete m;
}

// One step spread over three machines, with m_[0] as its first. The tests enqueue on m_[0] alone,
// and the step's run_mach array is what ties the other two to it.
class RecordsMachineSteps : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) m_[i] = new_machine(("steps-" + std::to_string(i)).c_str());
        s_.setId(string("ms.1.0"));
        s_.run_mach = new cmMachine*[3];
        for (int i = 0; i < 3; ++i) s_.run_mach[i] = m_[i];
        // Must match the length of the array filled above.
        s_.run_mach_count = 3;
        s_.first_machine = m_[0];
    }
    void TearDown() override {
        for (cmMachine* m : m_) delete m;
    }
    // Counts every match instead of stopping at the first, so an id appended twice shows up as 2.
    static int ids_of(cmMachine* m, const char* id) {
        int n = 0;
        for (int i = 0; i < m->step_list.size(); ++i) n += (m->step_list[i] == id) ? 1 : 0;
        return n;
    }
    cmMachine* m_[3];
    cmStep s_;
};

TEST_F(RecordsMachineSteps, PendingThenRunning) {
    EXPECT_EQ(m_[0]->enqueue_pending(&s_), 1);
    // A step already pending is refused with 0, and the count stays at 1.
    EXPECT_EQ(m_[0]->enqueue_pending(&s_), 0);
    EXPECT_EQ(m_[0]->pending_steppath.count(), 1);
    // A single enqueue on the first machine enters the step and its id on all three, but only the
    // first machine holds it as pending.
    for (cmMachine* m : m_) {
        EXPECT_TRUE(m->machine_steppath.contains(&s_)) << m->name().chars();
        EXPECT_EQ(ids_of(m, "ms.1.0"), 1) << m->name().chars();
        EXPECT_EQ(m->pending_steppath.count(), m == m_[0] ? 1 : 0);
    }

    EXPECT_EQ(m_[0]->dequeue_pending(&s_), 1);
    EXPECT_EQ(m_[0]->dequeue_pending(&s_), 0);
    // The move from pending to running is a dequeue followed by a second enqueue, which must not
    // enter the step or its id again: each count below stays at 1.
    EXPECT_EQ(m_[0]->enqueue_running(&s_), 1);
    EXPECT_EQ(m_[0]->running_steppath.count(), 1);
    EXPECT_EQ(m_[0]->pending_steppath.count(), 0);
    for (cmMachine* m : m_) {
        EXPECT_EQ(m->machine_steppath.count(), 1);
        EXPECT_EQ(ids_of(m, "ms.1.0"), 1) << "the id is appended once";
    }
    EXPECT_EQ(m_[0]->dequeue_running(&s_), 1);
    // Only m_[0] ever had the step in its running path, so there is nothing to remove here and the
    // answer is 0.
    EXPECT_EQ(m_[1]->dequeue_running(&s_), 0);
    EXPECT_EQ(m_[2]->machine_steppath.count(), 1) << "dequeue leaves machine_steppath alone";
    // The dequeues do not do this, so the step is taken out by hand before the tear-down deletes
    // the machines.
    for (cmMachine* m : m_) m->machine_steppath.remove(&s_);
}

TEST_F(RecordsMachineSteps, RunClassPerClass) {
    ClassRec small(const_cast<char*>("rc_small")), large(const_cast<char*>("rc_large"));
    // get_runclass adds a record when the class has none yet, so the calls are made under the
    // machine's lock.
    m_[0]->machine_lock.p();
    RunClassRec* r = m_[0]->get_runclass(&small);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->class_rec, &small);
    EXPECT_EQ(r->max, 0);
    EXPECT_EQ(r->count.getReal(), 0);
    // A second request for the same class returns the existing record, which is why the count
    // below is 2 after three calls.
    EXPECT_EQ(m_[0]->get_runclass(&small), r);
    RunClassRec* l = m_[0]->get_runclass(&large);
    EXPECT_NE(l, r);
    EXPECT_EQ(m_[0]->runclass_count(), 2);
    EXPECT_EQ(m_[1]->runclass_count(), 0);
    m_[0]->machine_lock.v();
}

// The machine's variables as a step's requirements see them: every name of
// the requirement language answers its value from the record (memories in
// megabytes, disk in kilobytes), lists as sets.
TEST(RecordsMachine, RequirementsSeeTheMachinesValues) {
    cmMachine* m = new_machine("req-node");
    m->architecture = "x86_64";
    m->opsys = "Linux";
    m->real_memory = 2048;
    m->total_real_memory = 4096;
    // 2 << 20 bytes is 2 megabytes, and 512 such pages make the 1024 that LargePageMemory is
    // compared with below.
    m->large_page_size = 2 << 20;
    m->large_page_count = 512;
    m->disk = 100000;
    m->cpus = 4;
    m->load_average = 0.5;
    m->startd_qwversion = "5.1.0";
    m->feature_list.insert(string("road"));
    m->feature_list.insert(string("gpu"));
    m->pool_list.insert(1);
    m->pool_list.insert(2);
    struct Case {
        const char* requirement;
        int want;  // 1 met, 0 not met, -1 cannot be evaluated
    };
    // Pairs such as Memory >= 2048 (met) and Memory > 2048 (not met) pin the exact value. Against
    // a set, == means membership, so Pool == 1 and Pool == 2 hold together. The second case shows
    // that neither the variable's name nor the string compared is sensitive to case.
    const Case cases[] = {
        {"(Arch == \"x86_64\") && (OpSys == \"Linux\")", 1},
        {"(arch == \"X86_64\")", 1},
        {"(Arch == \"ppc64\")", 0},
        {"(Memory >= 2048) && (TotalMemory >= 4096) && (LargePageMemory >= 1024) && (Disk >= 100000)", 1},
        {"(Memory > 2048)", 0},
        {"(LargePageMemory > 1024)", 0},
        {"(Machine == \"req-node\")", 1},
        {"(Machine == {\"other\" \"req-node\"} )", 1},
        {"(Machine == {\"other\" \"another\"} )", 0},
        {"(Feature == \"gpu\") && (Feature == \"road\")", 1},
        {"(Feature == \"tape\")", 0},
        {"(Pool == 1) && (Pool == 2)", 1},
        {"(Pool == 3)", 0},
        {"(QW_Version >= \"5.1\")", 1},
        {"(Connectivity >= 0) && (Connectivity < 1)", 1},
        {"(Cpus >= 4) && (LoadAvg < 1)", 1},
        {"(Machine == \"other\") || (Memory < 4096)", 1},
        {"(NoSuchName == 1)", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requirement);
        // The parser is given a whole "name = expression" statement, hence the prefix.
        EXPR* e = scan((std::string("REQUIREMENTS = ") + c.requirement).c_str());
        ASSERT_NE(e, nullptr);
        // Neither 0 nor 1, so an evaluation that reports success without writing a result fails
        // the check.
        int value = 7;
        const int rc = evaluate_bool(e, value, m);
        free_expr(e);
        // A negative return code stands for an expression that cannot be evaluated; value is then
        // ignored, as with NoSuchName.
        EXPECT_EQ(rc < 0 ? -1 : value, c.want);
    }
    delete m;
}
