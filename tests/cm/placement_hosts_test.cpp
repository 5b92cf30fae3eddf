// Host-list placement: every node gets exactly its named host, and every
// host that cannot be used leaves its own reason.
#include <gtest/gtest.h>

#include "model/cmJob.h"
#include "config/ConfigFile.h"
#include "placement_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

using P = std::vector<std::vector<std::string>>;

class HostsTest : public PlacementTest {
protected:
    cmStep* hosts_step(const std::string& id, const std::vector<std::string>& hosts) {
        cmStep* s = step(id, std::vector<int>(hosts.size(), 1));
        for (const std::string& h : hosts) s->sched().host_list.insert(string(h.c_str()));
        return s;
    }
    int place(cmStep* s, Accumulator* acc, int whatfor = 0) {
        return with_step_lock(s, [&] { return hard_.schedule_by_hostlist(s, acc, 0, whatfor); });
    }
};

// One host that cannot be used, for each reason a host fails: its reason
// is recorded, and no fabric can help.  The hosts named before it are
// placed; after a host unknown or off the path, later hosts are not.
TEST_F(HostsTest, OneUnusableHostAndItsReason) {
    auto ms = cluster("hl1-", {"a", "b", "c", "off", "full"}, 1, true);
    process_.serverpath.do_dequeue(ms[3]);
    ms[4]->max_starters = 0;
    struct Case {
        const char* bad;
        std::string reason;
        P expect;  // nodes a, bad, c
    } cases[] = {
        {"hl1-nosuch", "Machine hl1-nosuch in hostlist is not in the cluster when Step hl1.1.0 is being considered.\n",
         {{"hl1-a"}, {}, {}}},
        {"hl1-off", "Machine hl1-off in hostlist is unavailable when Step hl1.2.0 is being considered.\n",
         {{"hl1-a"}, {}, {}}},
        {"hl1-full",
         "Machine hl1-full cannot be used: MAX_STARTERS = 0, 0 is in use, 0 is reserved, 1 is needed\n",
         {{"hl1-a"}, {}, {"hl1-c"}}},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string id = "hl1." + std::to_string(++k) + ".0";
        cmStep* s = hosts_step(id, {"hl1-a", c.bad, "hl1-c"});
        SchedulingReasons::reasons.clear();
        Accumulator acc(3);
        EXPECT_EQ(place(s, &acc), -1) << c.bad;
        EXPECT_EQ(placed(&acc, 3), c.expect) << c.bad;
        EXPECT_TRUE(has_reason(c.reason)) << c.bad;
    }
    // Every host usable: each node on its own.
    cmStep* s = hosts_step("hl1.9.0", {"hl1-c", "hl1-a", "hl1-b"});
    Accumulator acc(3);
    EXPECT_EQ(place(s, &acc), 0);
    EXPECT_EQ(placed(&acc, 3), (P{{"hl1-c"}, {"hl1-a"}, {"hl1-b"}}));
    EXPECT_EQ(acc.taskCount(), 3);
}

// The machine mode: an interactive step on a batch machine fails (with the
// catalogue reason only for a fast-path step), a batch step on an
// interactive machine fails with its reason.
TEST_F(HostsTest, MachineModeKeepsStepsOff) {
    const std::string admin = write("Qwrt_admin_hl2", admin_text() +
                                                           "hl2-bat: type = machine\n  machine_mode = batch\n"
                                                           "hl2-int: type = machine\n  machine_mode = interactive\n");
    const std::string config = write("Qwrt_config_hl2", "ADMIN_FILE = " + admin + "\n");
    ConfigFile::reset();
    ASSERT_EQ(ConfigFile::read(config.c_str()), 1);
    cluster("hl2-", {"bat", "int"}, 2, true);
    cmJob* job = make_job("hl2.job");
    job->jobType = 1;
    cmStep* s = hosts_step("hl2.1.0", {"hl2-bat"});
    s->setJob(job);
    s->fast_path = true;
    Accumulator acc(1);
    EXPECT_EQ(place(s, &acc), -1);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_NE(std::string(SchedulingReasons::reasons[0].chars())
                  .find("2544-875 Interactive step cannot run on machine hl2-bat, machine mode is batch."),
              std::string::npos);
    s->fast_path = false;
    SchedulingReasons::reasons.clear();
    Accumulator acc1(1);
    EXPECT_EQ(place(s, &acc1), -1);
    EXPECT_TRUE(SchedulingReasons::reasons.empty());
    s->setJob(nullptr);
    string key = job->name();
    record_env().jobpath.dequeue(&key);

    cmStep* b = hosts_step("hl2.2.0", {"hl2-int"});
    Accumulator acc2(1);
    EXPECT_EQ(place(b, &acc2), -1);
    EXPECT_TRUE(has_reason("Batch step hl2.2.0 cannot run on machine hl2-int, mode is interactive\n"));
}

// A machine found reusable on an earlier fabric skips the host checks and
// is placed even after an earlier hard failure; a host named twice is
// placed twice.
TEST_F(HostsTest, ReusableHostAndRepeatedHost) {
    cluster("hl3-", {"a", "b"}, 4, true);
    cmStep* s = hosts_step("hl3.1.0", {"hl3-gone", "hl3-a", "hl3-a"});
    Accumulator first(3);
    EXPECT_EQ(place(s, &first), -1);
    EXPECT_EQ(placed(&first, 3), (P{{}, {}, {}}));  // after the unknown host, no deeper checks

    // As a later fabric: hl3-a marked checked and reusable for nodes 1, 2.
    Accumulator second(3);
    for (int i = 1; i < 3; ++i) {
        second.checkHistory[i] = new BitVector(record_env().next_machine_number, 0);
        second.reusable[i] = new BitVector(record_env().next_machine_number, 0);
        second.checkHistory[i]->set(cluster_[0]->machine_number);
        second.reusable[i]->set(cluster_[0]->machine_number);
    }
    EXPECT_EQ(place(s, &second), -1);
    EXPECT_EQ(placed(&second, 3), (P{{}, {"hl3-a"}, {"hl3-a"}}));

    cmStep* twice = hosts_step("hl3.2.0", {"hl3-b", "hl3-b"});
    Accumulator acc(2);
    EXPECT_EQ(place(twice, &acc), 0);
    EXPECT_EQ(placed(&acc, 2), (P{{"hl3-b"}, {"hl3-b"}}));

    cmStep* none = step("hl3.3.0", {});
    Accumulator empty(1);
    EXPECT_EQ(place(none, &empty), 0);
}

// Choosing machines for a reservation: the reservation's machine path, no
// resource check; every host is placed and marked reusable.
TEST_F(HostsTest, ReservationSelectionChecksNoResources) {
    auto ms = cluster("hl4-", {"a", "b"}, 0, true);
    cmStep* s = hosts_step("hl4.1.0", {"hl4-b", "hl4-a"});
    Accumulator acc(2);
    EXPECT_EQ(place(s, &acc), -1);
    Accumulator res(2);
    EXPECT_EQ(place(s, &res, 1), 0);
    EXPECT_EQ(placed(&res, 2), (P{{"hl4-b"}, {"hl4-a"}}));
    EXPECT_TRUE(res.reusable[0]->test(ms[1]->machine_number));
}

}  // namespace
