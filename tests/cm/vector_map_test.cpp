// A step's vector map on a small cluster: which machines each node may
// use, the tasks per machine, the cluster's task limit, the reasons text,
// and when a build judges machines again.
#include <climits>
#include <string>
#include <vector>

#include "../support/ManualClock.h"
#include "model/UserRec.h"
#include "model/Runpolicy.h"
#include "placement_fixture.h"
#include "thread/Timer.h"
#include "../support/TestRecordEnv.h"

namespace {

using qwtest::ManualClock;

// Fixture for building a step's vector map on machines made by cluster(). It swaps the
// process-wide Timer clock for its own and lets tests change maxjobs on the shared class cls_;
// both are put back after each test, so no test sees what another one left.
class VectorMapTest : public PlacementTest {
protected:
    // The base set-up runs first because cls_ is read here. The old clock and the class's maxjobs
    // are remembered before any test can change them.
    void SetUp() override {
        PlacementTest::SetUp();
        previous_clock_ = Timer::clock();
        Timer::set_clock(&clock_);
        saved_maxjobs_ = cls_->maxjobs;
    }
    // Undoes SetUp in reverse. The Timer holds a pointer to clock_, a member of this fixture, so
    // the previous clock must be back before the fixture is destroyed; cls_ is restored before the
    // base class tears its records down.
    void TearDown() override {
        Timer::set_clock(previous_clock_);
        cls_->maxjobs = saved_maxjobs_;
        PlacementTest::TearDown();
    }

    // A step without a map yet.
    cmStep* fresh(const std::string& id, const std::vector<int>& initiators) {
        cmStep* s = step(id, initiators);
        // The map holds raw pointers, so each vector is deleted before the resize drops its slot.
        // Clearing the slots as well leaves no dangling pointer behind if the container keeps its
        // storage.
        for (int i = 0; i < s->sched().vector_map.size(); ++i) {
            delete s->sched().vector_map[i];
            s->sched().vector_map[i] = nullptr;
        }
        s->sched().vector_map.resize(0);
        // Together with the empty map, -1 bits and time 0 make the step look never built, so the
        // next build judges every machine instead of only the changed ones.
        s->sched().vector_map_bits = -1;
        s->sched().vector_map_time = 0;
        return s;
    }

    // The machines whose bit is set in vector k, by name.
    std::vector<std::string> usable_in(cmStep* s, int k) const {
        // Names come out in the order of cluster_, not by machine number, so tests can compare
        // whole lists. A null vector yields an empty list too: an empty result does not tell a
        // missing vector from one with no bit set.
        std::vector<std::string> out;
        for (cmMachine* m : cluster_)
            if (const BitVector* v = s->schedView().vector_map[k]; v && v->test(m->machine_number))
                out.push_back(m->name().chars());
        return out;
    }

    static std::string reasons_of(cmStep* s) { return s->sched().static_reasons.chars(); }

    Scheduler sched_{Scheduler::BACKFILL, &process_};
    // Time stands still unless a test advances it. A test that expects a later build to carry a
    // greater vector_map_time must therefore move the clock between the two builds.
    ManualClock clock_{1800000000};
    TimerClock* previous_clock_ = nullptr;
    int32_t saved_maxjobs_ = -1;
};

// The step needs two initiators on one node. Machine a fails on its own starter limit (1 < 2), c
// fails on its class limit (1 < 2), and b passes because a negative starter limit does not count.
TEST_F(VectorMapTest, MachineLimitsDecideTheBitsAndTasksPerMachine) {
    auto ms = cluster("vm1-", {"a", "b", "c"}, 4);
    ms[0]->max_starters = 1;   // below the node's two initiators
    ms[1]->max_starters = -1;  // no limit: the class's four count
    ms[2]->machine_lock.p();
    ms[2]->get_runclass(cls_)->max = 1;
    ms[2]->machine_lock.v();
    cmStep* s = fresh("vm1.1.0", {2});
    sched_.do_create_vector_map(s);
    EXPECT_EQ(usable_in(s, 0), std::vector<std::string>{"vm1-b"});
    // With max_starters out of the way, b's figure is the four class initiators that cluster() was
    // asked for, not the two the step needs.
    EXPECT_EQ(s->sched().max_machine_tasks[ms[1]->machine_number], 4);
    EXPECT_EQ(s->sched().max_machine_tasks[ms[0]->machine_number], 0) << "no node reached the adapter count";
    // The text has a fixed order: the need of the step, one line for a refused machine, then one
    // total per kind of refusal. The whole string is compared, so a change of wording or order
    // shows up here.
    EXPECT_EQ(reasons_of(s),
              "Minimum initiators needed: 2 per machine, 2 total.\n"
              "Machine vm1-a cannot be used: MAX_STARTERS = 1.\n"
              "Machine vm1-c cannot be used: class initiators = 1 for class small.\n"
              "1 machine cannot be used: MAX_STARTERS value is not large enough.\n"
              "1 machine does not have enough initiators for class small.\n");
    // A negative class limit means no limit and is stored as INT_MAX. The expectation follows
    // whatever cls_ carries, and holds as long as the user's and group's limits are not lower.
    EXPECT_EQ(s->schedView().max_cluster_tasks, cls_->max_total_tasks < 0 ? INT_MAX : cls_->max_total_tasks);
}

TEST_F(VectorMapTest, MachinesWithoutTheClassAreCountedOnceEachWithOneLine) {
    cluster("vm2-", {"a", "b"});
    cmStep* s = fresh("vm2.1.0", {1});
    ClassRec* own = s->class_rec;
    char other[] = "other";
    ClassRec stranger(other);
    // The stand-alone class is one that no machine offers. It lives on this stack frame, so the
    // step gets its own class back right after the build, before anything else can follow the
    // pointer.
    s->class_rec = &stranger;
    sched_.do_create_vector_map(s);
    s->class_rec = own;
    EXPECT_TRUE(usable_in(s, 0).empty());
    // Both machines are counted in the total, but only the first gets a line of its own. The text
    // still says "small", so the name does not come from the swapped class record.
    EXPECT_EQ(reasons_of(s),
              "Minimum initiators needed: 1 per machine, 1 total.\n"
              "Machine vm2-a does not support job class small.\n"
              "2 machines do not support job class small.\n");
}

TEST_F(VectorMapTest, RequirementsAreJudgedOncePerMachineForAllNodes) {
    auto ms = cluster("vm3-", {"a", "b"});
    ms[0]->cpus = 8;
    ms[1]->cpus = 2;
    cmStep* s = fresh("vm3.1.0", {1, 1});
    // Only the first node carries the requirement, yet vm3-b (2 CPUs) is also missing from the
    // second node's vector below: one failed judgement rules the machine out for the whole step.
    s->nodes.list().get_head()->elem->requirements = string("Cpus >= 8");
    sched_.do_create_vector_map(s);
    EXPECT_EQ(usable_in(s, 0), std::vector<std::string>{"vm3-a"});
    EXPECT_EQ(usable_in(s, 1), std::vector<std::string>{"vm3-a"});
    EXPECT_EQ(reasons_of(s),
              "Minimum initiators needed: 1 per machine, 2 total.\n"
              "Machine vm3-b cannot be used: REQUIREMENTS not met.\n"
              "1 machine cannot be used: REQUIREMENTS not met.\n");
    // A time above zero marks the map as built. The step further down, whose requirement names an
    // unknown attribute, keeps 0 although its build ran to the end.
    EXPECT_GT(s->schedView().vector_map_time, 0);

    // REQUIREMENTS that cannot be judged keep the map from counting as
    // built: the next build judges every machine again.
    cmStep* u = fresh("vm3.2.0", {1});
    u->nodes.list().get_head()->elem->requirements = string("NoSuchAttribute >= 8");
    sched_.do_create_vector_map(u);
    EXPECT_TRUE(usable_in(u, 0).empty());
    EXPECT_EQ(u->schedView().vector_map_time, 0);
    EXPECT_NE(reasons_of(u).find("2 machines cannot be used: REQUIREMENTS cannot be evaluated.\n"), std::string::npos);
}

TEST_F(VectorMapTest, ClassWithNoStepsAllowedLeavesAnEmptyMapAndTheMessages) {
    cluster("vm4-", {"a"});
    cls_->maxjobs = 0;
    cmStep* s = fresh("vm4.1.0", {1});
    sched_.do_create_vector_map(s);
    EXPECT_EQ(s->schedView().max_cluster_tasks, 0);
    EXPECT_TRUE(usable_in(s, 0).empty());
    const std::string want =
        "Minimum initiators needed: 1 per machine, 1 total.\n"
        "maxjob = 0 for class small\n"
        "The total resources in the cluster is not enough to run this step.\n";
    EXPECT_EQ(reasons_of(s), want);
    // The closing line is also added to the step's own messages. It is only searched for there,
    // since those may hold other text.
    EXPECT_NE(std::string(s->getMessages().chars()).find("not enough to run this step"), std::string::npos);
}

TEST_F(VectorMapTest, UserTaskLimitCapsTheClusterAndExplainsWhenTooSmall) {
    cluster("vm5-", {"a"});
    struct Case {
        int limit;
        int want_cap;
        bool line;
    };
    // The step needs two tasks. A limit of -1 means none and gives INT_MAX, 5 caps the cluster
    // without a complaint, and 1 is below the need, so the reasons must name the user's limit.
    for (const Case& c : std::vector<Case>{{-1, INT_MAX, false}, {5, 5, false}, {1, 1, true}}) {
        SCOPED_TRACE(c.limit);
        // Adding 1 keeps the minus sign out of the id: the limits -1, 5 and 1 give vm5.1.0,
        // vm5.1.6 and vm5.1.2, which are all different.
        cmStep* s = fresh("vm5.1." + std::to_string(c.limit + 1), {2});
        // Only the user's limit counts here.
        const int32_t saved[] = {s->user_rec->max_total_tasks, s->group_rec->max_total_tasks,
                                 cls_->max_total_tasks};
        s->user_rec->max_total_tasks = c.limit;
        s->group_rec->max_total_tasks = -1;
        cls_->max_total_tasks = -1;
        sched_.do_create_vector_map(s);
        // These records are shared beyond this step, so the limits go back before the checks and
        // the next round starts from the original values.
        s->user_rec->max_total_tasks = saved[0];
        s->group_rec->max_total_tasks = saved[1];
        cls_->max_total_tasks = saved[2];
        EXPECT_EQ(s->schedView().max_cluster_tasks, c.want_cap);
        EXPECT_EQ(reasons_of(s).find("max_total_tasks = 1 for user") != std::string::npos, c.line);
    }
}

TEST_F(VectorMapTest, LaterBuildsJudgeOnlyChangedMachinesUnlessTheMapMustBeRemade) {
    auto ms = cluster("vm6-", {"a", "b"});
    cmStep* s = fresh("vm6.1.0", {1});
    sched_.do_create_vector_map(s);
    ASSERT_EQ(usable_in(s, 0), (std::vector<std::string>{"vm6-a", "vm6-b"}));
    const int32_t built = s->schedView().vector_map_time;

    // Nothing changed: the map stands as it was, reasons and all.
    clock_.advance_ms(5000);
    // This would exclude vm6-b if it were judged, but the scheduler has not been told of the
    // change. The marker text in static_reasons shows in the same way whether the build rewrote
    // anything.
    ms[1]->max_starters = 0;
    s->sched().static_reasons = string("kept");
    sched_.do_create_vector_map(s);
    EXPECT_EQ(reasons_of(s), "kept");
    EXPECT_EQ(s->schedView().vector_map_time, built);
    EXPECT_EQ(usable_in(s, 0), (std::vector<std::string>{"vm6-a", "vm6-b"}));

    // One machine changed: only it is judged again.
    ms[0]->max_starters = 0;
    // Both machines now have zero starters, but only vm6-b is reported as changed. That vm6-a
    // stays usable proves it was not looked at again.
    sched_.inform_changes(ms[1]);
    sched_.do_create_vector_map(s);
    EXPECT_EQ(usable_in(s, 0), std::vector<std::string>{"vm6-a"});
    EXPECT_GT(s->schedView().vector_map_time, built);

    // A modified step is remade from scratch: every machine is judged.
    s->recreate_step_vector = 1;
    sched_.do_create_vector_map(s);
    EXPECT_TRUE(usable_in(s, 0).empty());
    EXPECT_EQ(s->recreate_step_vector, 0);
}

TEST_F(VectorMapTest, TaskGeometryStepHasOneVectorAndTheNodeEachMachineQualifiedFor) {
    auto ms = cluster("vm7-", {"a", "b"}, 4);
    ms[1]->max_starters = 2;  // too small for the first node in order
    cmStep* s = fresh("vm7.1.0", {2, 3});
    s->extras().taskGeometry = string("{(0,1)(2,3,4)}");
    s->sched().geometry_order.resize(0);
    s->sched().geometry_order.insert(1);  // three initiators first
    s->sched().geometry_order.insert(0);
    sched_.do_create_vector_map(s);
    EXPECT_EQ(s->schedView().vector_map.size(), 1);
    EXPECT_EQ(usable_in(s, 0), (std::vector<std::string>{"vm7-a", "vm7-b"}));
    // The value is a position in geometry_order, not a node index. Machine a can take three
    // initiators and matches position 0, which is node 1; b, limited to two, fails there and
    // matches position 1, which is node 0.
    EXPECT_EQ(s->sched().node_qualified[ms[0]->machine_number], 0);
    EXPECT_EQ(s->sched().node_qualified[ms[1]->machine_number], 1);
}

void give_adapter(cmMachine* m, const char* name, const char* network_type) {
    QwAdapter* a = new QwAdapter;
    a->init(string(name));
    a->network_type = string(network_type);
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    m->adapter_list().insert_last(a, cursor);
}

// The machine's mode against the job's type: only a batch-only machine
// refuses an interactive job and only an interactive-only one a batch job.
TEST_F(VectorMapTest, MachineModeRefusesTheOtherKindOfJob) {
    auto ms = cluster("vm10-", {"batch", "interactive", "general"});
    // Skipping the five characters of "vm10-" leaves the mode itself, so each machine runs in the
    // mode it is named after.
    for (cmMachine* m : ms) m->getCurrentRunpolicy()->machine_mode = string(m->name().chars() + 5);
    cmStep* s = fresh("vm10.1.0", {1});
    sched_.do_create_vector_map(s);
    EXPECT_EQ(usable_in(s, 0), (std::vector<std::string>{"vm10-batch", "vm10-general"}));
    EXPECT_EQ(reasons_of(s),
              "Minimum initiators needed: 1 per machine, 1 total.\n"
              "Machine vm10-interactive in interactive mode cannot run a batch job.\n"
              "1 machine cannot run a batch job.\n");

    cmJob job{&record_env()};
    job.jobType = 1;
    cmStep* i = fresh("vm10.2.0", {1});
    i->cm_job = &job;
    sched_.do_create_vector_map(i);
    // The job is a local object, so the step must let go of it before the test ends.
    i->cm_job = nullptr;
    EXPECT_EQ(usable_in(i, 0), (std::vector<std::string>{"vm10-interactive", "vm10-general"}));
    EXPECT_EQ(reasons_of(i),
              "Minimum initiators needed: 1 per machine, 1 total.\n"
              "Machine vm10-batch in batch mode cannot run a interactive job.\n"
              "1 machine cannot run a interactive job.\n");
}

// A step's network statement needs an adapter of that name or network
// type; a user-space step also needs machines its scheduling daemon can
// talk to.
TEST_F(VectorMapTest, AdapterAndUserSpaceTestsExcludeMachines) {
    auto ms = cluster("vm11-", {"a", "b", "c", "d"});
    give_adapter(ms[0], "ib0", "infiniband");
    give_adapter(ms[1], "eth0", "ethernet");
    give_adapter(ms[2], "eth0", "ethernet");
    give_adapter(ms[3], "ib0", "infiniband");
    cmStep* s = fresh("vm11.1.0", {2});
    AdapterReq net;
    // No adapter is called "infiniband"; machines a and d match through the network type of their
    // ib0 adapters.
    net.name = string("infiniband");
    net.subsystem = AdapterReq::US;
    s->extras().adapter_reqs.push_back(net);
    sched_.do_create_vector_map(s);
    EXPECT_EQ(usable_in(s, 0), (std::vector<std::string>{"vm11-a", "vm11-d"}));
    EXPECT_EQ(s->sched().max_machine_tasks[ms[0]->machine_number], 4);
    EXPECT_EQ(reasons_of(s),
              "Minimum initiators needed: 2 per machine, 2 total.\n"
              "Machine vm11-b cannot be used: 0 tasks possible due to adapter requirement.\n"
              "2 machines cannot meet the adapter requirement.\n");

    // The scheduling daemon speaks an older protocol than machine d.
    const int schedd_version = schedd_->getLastKnownVersion(), d_version = ms[3]->getLastKnownVersion();
    // Machines a, b and c get the daemon's version 79, so d at 80 is the only newer one. Since d
    // has the right adapter, its absence below can come only from the version.
    schedd_->setLastKnownVersion(79);
    ms[3]->setLastKnownVersion(80);
    for (cmMachine* m : {ms[0], ms[1], ms[2]}) m->setLastKnownVersion(79);
    cmStep* old = fresh("vm11.2.0", {2});
    Machine* old_schedd = old->schedd_machine;
    old->schedd_machine = schedd_;
    old->extras().adapter_reqs.push_back(net);
    sched_.do_create_vector_map(old);
    EXPECT_EQ(usable_in(old, 0), std::vector<std::string>{"vm11-a"});
    EXPECT_NE(reasons_of(old).find("Machine vm11-d cannot run user space jobs.\n"), std::string::npos)
        << reasons_of(old);
    EXPECT_NE(reasons_of(old).find("1 machine cannot run user space jobs.\n"), std::string::npos);

    // Without user space the newer machine is passed over untold.
    cmStep* ip = fresh("vm11.3.0", {2});
    Machine* ip_schedd = ip->schedd_machine;
    ip->schedd_machine = schedd_;
    net.subsystem = AdapterReq::IP;
    ip->extras().adapter_reqs.push_back(net);
    sched_.do_create_vector_map(ip);
    EXPECT_EQ(usable_in(ip, 0), std::vector<std::string>{"vm11-a"});
    EXPECT_EQ(reasons_of(ip).find("user space"), std::string::npos) << reasons_of(ip);
    old->schedd_machine = old_schedd;
    ip->schedd_machine = ip_schedd;
    schedd_->setLastKnownVersion(schedd_version);
    for (cmMachine* m : ms) m->setLastKnownVersion(d_version);
}

// A step that names its hosts gets each node only on its own host (names
// compared without regard to case); a machine no node names takes none.
TEST_F(VectorMapTest, HostListGivesEachNodeItsOwnHost) {
    auto ms = cluster("vm12-", {"a", "b", "c"});
    cmStep* s = fresh("vm12.1.0", {1, 1});
    // Entries are matched to nodes by position: the first names node 0's host and the second node
    // 1's, which is why b serves node 0 although a comes first in the cluster.
    s->sched().host_list.insert(string("VM12-B"));
    s->sched().host_list.insert(string("vm12-a"));
    sched_.do_create_vector_map(s);
    EXPECT_EQ(usable_in(s, 0), std::vector<std::string>{"vm12-b"});
    EXPECT_EQ(usable_in(s, 1), std::vector<std::string>{"vm12-a"});
    EXPECT_LE(s->sched().max_machine_tasks[ms[2]->machine_number], 0) << "no node reached the adapter count";
}

// A host-list entry may name a machine by one of its aliases, in any case.
TEST_F(VectorMapTest, HostListEntryMayNameAnAlias) {
    auto ms = cluster("vm13-", {"a", "b"});
    ms[1]->aliases.insert(string("vm13-bee.example"));
    cmStep* s = fresh("vm13.1.0", {1, 1});
    s->sched().host_list.insert(string("VM13-Bee.Example"));
    s->sched().host_list.insert(string("vm13-a"));
    sched_.do_create_vector_map(s);
    EXPECT_EQ(usable_in(s, 0), std::vector<std::string>{"vm13-b"});
    EXPECT_EQ(usable_in(s, 1), std::vector<std::string>{"vm13-a"});
    ms[1]->aliases.clear();
}

TEST_F(VectorMapTest, StepInitBuildsTheMapUnderTheServerPathLock) {
    cluster("vm8-", {"a"});
    cmStep* s = fresh("vm8.1.0", {1});
    // The capture starts before step_init, because the lock messages it looks for are logged
    // during that call.
    LogCapture log(D_LOCKING);
    sched_.step_init(s);
    EXPECT_EQ(usable_in(s, 0), std::vector<std::string>{"vm8-a"});
    EXPECT_TRUE(log.contains(" LOCK: Acquired lock for serverpath in Scheduler::step_init\n"));
    EXPECT_TRUE(log.contains(" LOCK: Released lock for serverpath in Scheduler::step_init\n"));
}

}  // namespace

namespace {

TEST_F(VectorMapTest, CoscheduledStepsOfTheJobAllGetTheirMaps) {
    cluster("vm9-", {"a"});
    cmJob* job = make_job("vm9.example.1");
    std::vector<cmStep*> steps;
    for (int i = 0; i < 4; ++i) {
        cmStep* s = make_step(job, "vm9.example.1." + std::to_string(i));
        s->cm_job = job;
        // The last step stays without the flag. It belongs to the same job, so it shows that the
        // flag, not the job alone, decides which maps are built.
        if (i < 3) s->stepVars()->flags |= StepVars::coschedule;
        steps.push_back(s);
    }
    // The lock of the step passed in is taken before the call and released after it. Starting from
    // the second step shows that flagged steps both before and after it in the job are reached.
    steps[1]->stepLock().pr_promote();
    sched_.create_vector_map(steps[1]);
    steps[1]->stepLock().v();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const SimpleVector<BitVector*>& map = steps[i]->schedView().vector_map;
        // The size is tested first, so the unflagged step's empty map is never indexed.
        const bool built = map.size() > 0 && map[0] != nullptr;
        EXPECT_EQ(built, i < 3);
        steps[i]->cm_job = nullptr;
    }
}

}  // namespace
