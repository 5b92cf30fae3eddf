// The process object before and after its parameters are read: factory
// hooks, the timed-queue copy, interval bounds, the scheduler chosen once and
// the limits that only ever rise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/CentralManager.h"
#include "fairshare/cmFairShare.h"
#include "model/CmClock.h"
#include "model/RecordEnv.h"
#include "model/RecordMakers.h"
#include "model/cmMachine.h"
#include "sched/Scheduler.h"
#include "config/ConfigFile.h"
#include "log/LogCapture.h"
#include "model/CmdParms.h"

namespace {

class ProcessObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw_cm_params.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        ConfigFile::reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void configure(const std::string& lines) {
        const std::string path = dir_ + "/Qwrt_config";
        std::ofstream(path) << "LOG = " << dir_ << "\n" << lines;
        ASSERT_EQ(ConfigFile::read(path.c_str()), 1);
    }
    std::string dir_;
};

TEST_F(ProcessObjectTest, FactoriesMakeTheCentralManagersRecords) {
    cm process;
    EXPECT_EQ(cm::thecm, &process);
    EXPECT_EQ(process.scheduler, nullptr);
    EXPECT_EQ(process.max_top_dogs, 1);
    EXPECT_EQ(process.max_steps_running_per_machine, 2147483647);
    EXPECT_EQ(process.bridge_log_descriptor, -1);
    EXPECT_EQ(process.jobKeys().last_key(), -1);
    EXPECT_EQ(process.dispatch_event.posted(), 0);

    // The records the library makes are the daemon's, in its own
    // environment.
    auto* step = dynamic_cast<cmStep*>(RecordMakers::new_step());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(&step->env(), &process.env());
    auto* job = dynamic_cast<cmJob*>(RecordMakers::new_job());
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(&job->env(), &process.env());
    auto* machine = dynamic_cast<cmMachine*>(RecordMakers::new_machine());
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(&machine->env(), &process.env());
    EXPECT_EQ(process.env().machine_table[machine->machine_number], machine);
    delete step;
    delete job;
    delete machine;
}

// Each process object builds an environment of its own; its records are
// made in it, and once it is gone the library makes its own records again.
TEST_F(ProcessObjectTest, EachProcessObjectNumbersItsRecordsInItsOwnEnvironment) {
    RecordEnv* first_env = nullptr;
    {
        cm first;
        first_env = &first.env();
        auto* job = dynamic_cast<cmJob*>(RecordMakers::new_job());
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(&job->env(), first_env);
        delete job;
    }
    Job* orphan = RecordMakers::new_job();
    EXPECT_EQ(dynamic_cast<cmJob*>(orphan), nullptr) << "a job of no state";
    delete orphan;
    cm second;
    EXPECT_NE(&second.env(), first_env);
    auto* machine = dynamic_cast<cmMachine*>(RecordMakers::new_machine());
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(&machine->env(), &second.env());
    delete machine;
}

TEST_F(ProcessObjectTest, InsertContextCopiesWithAReference) {
    cm process;
    StartParms* record = new StartParms();
    record->get_ref(nullptr);
    SimpleVector<Context*> copy(0, 5);
    EXPECT_EQ(insert_context(record, &copy, nullptr), 0);
    EXPECT_EQ(copy.size(), 1);
    EXPECT_EQ(record->display_ref(), 2);
    record->rel_ref(nullptr);
    record->rel_ref(nullptr);
}

TEST_F(ProcessObjectTest, IntervalBoundsAndTimers) {
    struct Case {
        const char* lines;
        int rescan, hold, rebalance_ms, monitor_ms;
        int partition_cleanup_ms = 0;
    } cases[] = {
        {"NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 9\nNEGOTIATOR_PARALLEL_HOLD = 0\n", 30, 50, 0,
         300000},
        {"NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 10\nNEGOTIATOR_PARALLEL_HOLD = 10\n"
         "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 60\nMACHINE_UPDATE_INTERVAL = 20\n",
         10, 10, 60000, 20000},
        // Torus support cleans its partitions every ten minutes; the bridge
        // log needs D_FULLDEBUG and stays off here.
        {"VEXMESH_SUPPORT = true\n", 90, 5, 0, 300000, 600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        configure(c.lines);
        cm process;
        process.init_params();
        EXPECT_EQ(process.rescan_interval, c.rescan);
        EXPECT_EQ(process.assignedqueue.delay(), c.hold);
        EXPECT_EQ(process.rebalance_timer.interval(), c.rebalance_ms);
        EXPECT_EQ(process.monitor_timer.interval(), c.monitor_ms);
        EXPECT_EQ(process.rejectqueue.delay(), 120);
        EXPECT_EQ(process.partition_cleanup_timer.interval(), c.partition_cleanup_ms);
        EXPECT_EQ(process.bridge_log_descriptor, -1);
        ConfigFile::reset();
    }
}

TEST_F(ProcessObjectTest, SchedulerStaysAndRgxLimitOnlyRises) {
    configure("SCHEDULER_TYPE = BACKFILL\nRGX_ENABLEMENT = true\n");
    cm process;
    process.init_params();
    ASSERT_NE(process.scheduler, nullptr);
    Scheduler* first = static_cast<Scheduler*>(process.scheduler);
    EXPECT_EQ(first->type(), Scheduler::BACKFILL);
    JobStartPreemptCollection* graph = JobStartPreemptCollection::of(process);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->scheduler, first);
    EXPECT_EQ(process.max_steps_running_per_machine, 64);

    configure("SCHEDULER_TYPE = API\nRGX_ENABLEMENT = false\n");
    process.init_params();
    EXPECT_EQ(process.scheduler, first);
    EXPECT_EQ(process.external_scheduler, 0);
    EXPECT_EQ(process.max_steps_running_per_machine, 64);
}

}  // namespace

namespace {

// Requests of a configured machine and the machine index speak of one
// record, so what its updates record (its protocol version, say) is what
// its later requests see; a host the configuration does not name gets a
// record of its own, outside the index.
TEST_F(ProcessObjectTest, ConfiguredPeersAreTheIndexedMachines) {
    const std::string admin = dir_ + "/Qwrt_admin";
    std::ofstream(admin) << "peer-a: type = machine\n";
    configure("ADMIN_FILE = " + admin + "\n");
    cm process;
    Machine* a = process.peerMachine("peer-a");
    ASSERT_NE(a, nullptr);
    Machine* indexed = Machine::find_machine("peer-a");
    EXPECT_EQ(a, indexed);
    if (indexed) indexed->rel_ref(nullptr);
    EXPECT_EQ(process.peerMachine("peer-a"), a) << "one record per host";

    Machine* stranger = process.peerMachine("stranger");
    ASSERT_NE(stranger, nullptr);
    Machine* found = Machine::find_machine("stranger");
    EXPECT_EQ(found, nullptr);
    if (found) found->rel_ref(nullptr);
}

}  // namespace

namespace {

// The process object's fair-share table: named, empty with 19 buckets, and
// the source of the used shares the steps' priorities read.
TEST_F(ProcessObjectTest, FairShareTableAnswersTheUsedShares) {
    cm process;
    ASSERT_NE(process.fair_share_table, nullptr);
    cmFairShareHashtable& table = *process.fair_share_table;
    EXPECT_STREQ(table.name().chars(), "globalCMFairShareHashtable");
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.bucket_count(), 19u);

    int vx = -1;
    EXPECT_EQ(table.get_used_shares(string("USER_alice"), vx), 0);
    EXPECT_EQ(vx, 0);
    // A scheduling daemon's table makes the user's record.
    process.env().cpu_per_share = 100.0;
    process.env().cnode_seconds_per_share = 10.0;
    FairShareHashtable sent("CM::s1");
    sent.insert(string("USER_alice"), new FairShareData(string("alice"), 790.0, cmclock::now(), 0, -1, 20.0), "test");
    table.receiveNewData(string("s1"), &sent, "SendFairShareDataInboundTransaction");
    EXPECT_EQ(table.count(), 1u) << "one record per key";
    // The state and the steps reach the table through its port.
    ASSERT_EQ(process.fair_share, static_cast<FairSharePort*>(&table));
    ASSERT_EQ(process.env().fair_share_usage, static_cast<FairShareUsage*>(&table));
    EXPECT_EQ(process.env().fair_share_usage->get_used_shares(string("USER_alice"), vx), 7);
    EXPECT_EQ(vx, 2);
    EXPECT_EQ(process.env().fair_share_usage->get_used_shares(string("GROUP_staff"), vx), 0);
    EXPECT_EQ(vx, 0);

    FairShareHashtable more("CM::s2");
    for (int i = 0; i < 20; ++i)
        more.insert(string::format("USER_u%d", i),
                    new FairShareData(string::format("u%d", i), 1.0, cmclock::now(), 0, -1, 0.0), "test");
    table.receiveNewData(string("s2"), &more, "SendFairShareDataInboundTransaction");
    EXPECT_EQ(table.count(), 21u);
    EXPECT_GT(table.bucket_count(), 19u) << "the table grows past three quarters";
    LogCapture log(D_FAIRSHARE);
    table.update_ALL("void cm::reconfig()");
    EXPECT_TRUE(log.contains("FAIRSHARE: void cm::reconfig(): Update all records in globalCMFairShareHashtable"));
    EXPECT_EQ(log.count(", used_shares: "), 21);
    process.env().cpu_per_share = 0.0;
    process.env().cnode_seconds_per_share = 0.0;
}

}  // namespace
