// The journal's dispatch records: what is written comes back whole, and a
// record cut short, padded or claiming more machines than it holds is not
// taken (recovery skips it with a log line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Schedd.h"

TEST(DispatchRecord, ComesBackWholeAndRefusesDamagedForms) {
    DispatchRecord d;
    d.number = 42;
    d.step = 3;
    d.dispatch = 0x7fffffff;
    d.state = 4;
    d.job_key = -1;
    d.machines = {"node-a", "", "node-b.example"};
    const std::string bytes = encode_dispatch_record(d);
    DispatchRecord back;
    ASSERT_EQ(decode_dispatch_record(bytes, back), 1);
    EXPECT_EQ(back.number, 42);
    EXPECT_EQ(back.step, 3);
    EXPECT_EQ(back.dispatch, 0x7fffffff);
    EXPECT_EQ(back.state, 4);
    EXPECT_EQ(back.job_key, -1);
    EXPECT_EQ(back.machines, d.machines);

    // Every shorter prefix is refused, and so is a byte too many.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(decode_dispatch_record(bytes.substr(0, n), back), 0) << "prefix of " << n << " bytes";
    EXPECT_EQ(decode_dispatch_record(bytes + "x", back), 0);

    struct Case {
        const char* what;
        std::string payload;
    };
    std::string huge = encode_dispatch_record(DispatchRecord{1, 0, 0, 0, -1, {}, {}, {}});
    huge[24] = '\x7f';  // the machine count: far more than the record holds
    std::string job_record = bytes;
    job_record[0] = 'J';
    std::string no_job = encode_dispatch_record(DispatchRecord{0, 0, 0, 0, -1, {}, {}, {}});
    std::string negative_step = encode_dispatch_record(DispatchRecord{1, -1, 0, 0, -1, {}, {}, {}});
    const Case cases[] = {
        {"a machine count beyond the record", huge},
        {"another kind of record", job_record},
        {"job number 0", no_job},
        {"a negative step", negative_step},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_dispatch_record(c.payload, back), 0) << c.what;
}

// The machines' own task counts (blocking, packing) follow the machines
// where there are some; a record without them keeps its old bytes.
TEST(DispatchRecord, TaskCountsComeBackWithTheirMachines) {
    DispatchRecord d{9, 0, 100, 4, 3, {"a", "b", "c"}, {}, {}};
    const std::string plain = encode_dispatch_record(d);
    d.tasks = {4, 4, 2};
    const std::string counted = encode_dispatch_record(d);
    EXPECT_EQ(counted.compare(0, plain.size(), plain), 0);
    EXPECT_EQ(counted.size(), plain.size() + 12);
    DispatchRecord back;
    ASSERT_EQ(decode_dispatch_record(plain, back), 1);
    EXPECT_TRUE(back.tasks.empty());
    ASSERT_EQ(decode_dispatch_record(counted, back), 1);
    EXPECT_EQ(back.tasks, d.tasks);
    EXPECT_EQ(back.machines, d.machines);
    // Counts for some machines only, or a negative one, are damage.
    EXPECT_EQ(decode_dispatch_record(counted.substr(0, counted.size() - 4), back), 0);
    std::string negative = counted;
    negative[negative.size() - 4] = '\xff';
    EXPECT_EQ(decode_dispatch_record(negative, back), 0);
}

// The central manager's switch tables and launcher host follow the counts
// (counts of 0 stand in for none); a record without them keeps its old
// bytes, and damaged tables are not taken.
TEST(DispatchRecord, SwitchTablesAndLauncherComeBackWithTheRun) {
    DispatchRecord d{9, 0, 100, 4, 3, {"a", "b"}, {}, {}};
    const std::string plain = encode_dispatch_record(d);
    d.order.switch_tables = {{"a", "sw0", "MPI", {0, -1}}, {"b", "sw1", "LAPI", {65535}}};
    d.order.launcher = {"a", "sw0", "net1", ""};
    struct Case {
        const char* what;
        std::vector<int32_t> tasks;
    } const cases[] = {{"without counts", {}}, {"with counts", {2, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.tasks = c.tasks;
        const std::string bytes = encode_dispatch_record(d);
        EXPECT_EQ(bytes.compare(0, plain.size(), plain), 0);
        DispatchRecord back;
        ASSERT_EQ(decode_dispatch_record(bytes, back), 1);
        EXPECT_EQ(back.machines, d.machines);
        EXPECT_EQ(back.tasks, c.tasks);
        ASSERT_EQ(back.order.switch_tables.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(back.order.switch_tables[i].machine, d.order.switch_tables[i].machine);
            EXPECT_EQ(back.order.switch_tables[i].adapter, d.order.switch_tables[i].adapter);
            EXPECT_EQ(back.order.switch_tables[i].protocol, d.order.switch_tables[i].protocol);
            EXPECT_EQ(back.order.switch_tables[i].windows, d.order.switch_tables[i].windows);
        }
        EXPECT_EQ(back.order.launcher, d.order.launcher);
        // Cut anywhere after the counts (the counts alone are a record of
        // their own).
        for (std::size_t n = plain.size() + 4 * d.machines.size() + 1; n < bytes.size(); ++n)
            EXPECT_EQ(decode_dispatch_record(bytes.substr(0, n), back), 0) << "prefix of " << n << " bytes";
        EXPECT_EQ(decode_dispatch_record(bytes + "x", back), 0);
    }
    DispatchRecord back;
    ASSERT_EQ(decode_dispatch_record(plain, back), 1);
    EXPECT_TRUE(back.order.empty());

    // A window out of range, a table claiming more windows than a step may
    // hold, a launcher of another length, a part without its mark.
    d.tasks.clear();
    d.order.launcher.clear();
    d.order.switch_tables = {{"a", "sw0", "MPI", {7}}};
    const std::string one = encode_dispatch_record(d);
    const std::size_t window_at = one.size() - 8, count_at = one.size() - 12;
    auto with = [&one](std::size_t at, uint32_t v) {
        std::string b = one;
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
        return b;
    };
    const std::string damaged[] = {with(window_at, 65536), with(window_at, 0xfffffffe), with(count_at, 1025),
                                   with(one.size() - 4, 3), with(plain.size() + 8, 0)};
    for (const std::string& b : damaged) EXPECT_EQ(decode_dispatch_record(b, back), 0);
    ASSERT_EQ(decode_dispatch_record(one, back), 1);
    ASSERT_EQ(back.order.switch_tables.size(), 1u);
    EXPECT_EQ(back.order.switch_tables[0].windows, std::vector<int32_t>{7});
}

// The marks of a running step: they come back whole, damaged ones are not
// taken, and a mark changes only the run of its own dispatch.
TEST(RunMark, ComesBackWholeAndAppliesOnlyToItsDispatch) {
    const RunMark m{7, 1, 500, RunMark::TERMINATE, 0};
    const std::string bytes = encode_run_mark(m);
    RunMark back;
    ASSERT_EQ(decode_run_mark(bytes, back), 1);
    EXPECT_EQ(back.number, 7);
    EXPECT_EQ(back.step, 1);
    EXPECT_EQ(back.dispatch, 500);
    EXPECT_EQ(back.kind, RunMark::TERMINATE);
    EXPECT_EQ(back.value, 0);
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(decode_run_mark(bytes.substr(0, n), back), 0) << "prefix of " << n << " bytes";
    EXPECT_EQ(decode_run_mark(bytes + "x", back), 0);
    EXPECT_EQ(decode_run_mark(encode_run_mark(RunMark{0, 1, 500, RunMark::TERMINATE, 0}), back), 0);
    DispatchRecord d;
    EXPECT_EQ(decode_dispatch_record(bytes, d), 0);

    StepRun run;
    run.dispatch = 500;
    EXPECT_EQ(apply_run_mark(m, run), 1);
    EXPECT_EQ(run.terminate_mode, 0);
    EXPECT_EQ(apply_run_mark(RunMark{7, 1, 500, RunMark::PREEMPT_ORDER, 2}, run), 1);
    EXPECT_EQ(run.preempt_order, 2);
    EXPECT_EQ(apply_run_mark(RunMark{7, 1, 500, RunMark::PREEMPTED, 1}, run), 1);
    EXPECT_TRUE(run.preempted_reported);
    // Another dispatch of the step, or a kind this daemon does not know.
    EXPECT_EQ(apply_run_mark(RunMark{7, 1, 499, RunMark::TERMINATE, 1}, run), 0);
    EXPECT_EQ(apply_run_mark(RunMark{7, 1, 500, 9, 1}, run), 0);
    EXPECT_EQ(run.terminate_mode, 0);
}

// Replayed in journal order, the checkpoint marks leave the state of the
// last one: a start under way, the last checkpoint that ended (its start
// kept beside its end), a failure that ends the one under way.
TEST(RunMark, CheckpointMarksReplayIntoTheStepsCheckpointState) {
    StepRun run;
    run.dispatch = 500;
    ASSERT_EQ(apply_run_mark(RunMark{7, 1, 500, RunMark::CKPT_START, 1000}, run), 1);
    EXPECT_TRUE(run.ckpt_in_progress);
    EXPECT_EQ(run.ckpt_start, 1000);
    ASSERT_EQ(apply_run_mark(RunMark{7, 1, 500, RunMark::CKPT_END, 1020}, run), 1);
    EXPECT_FALSE(run.ckpt_in_progress);
    EXPECT_EQ(run.ckpt_good_start, 1000);
    EXPECT_EQ(run.ckpt_good_end, 1020);
    ASSERT_EQ(apply_run_mark(RunMark{7, 1, 500, RunMark::CKPT_START, 2000}, run), 1);
    ASSERT_EQ(apply_run_mark(RunMark{7, 1, 500, RunMark::CKPT_FAILED, 2005}, run), 1);
    EXPECT_FALSE(run.ckpt_in_progress);
    EXPECT_EQ(run.ckpt_failed, 2005);
    // The failed one does not replace the last good checkpoint.
    EXPECT_EQ(run.ckpt_good_start, 1000);
    EXPECT_EQ(run.ckpt_good_end, 1020);
    // A mark of an earlier run changes nothing.
    EXPECT_EQ(apply_run_mark(RunMark{7, 1, 499, RunMark::CKPT_START, 3000}, run), 0);
    EXPECT_FALSE(run.ckpt_in_progress);
}
