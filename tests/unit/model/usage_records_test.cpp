// The usage records on the wire: the exact bytes of a Rusage (its 128-byte
// block), a DispatchUsage whose events keep their order, a Status that
// carries one and a Status that carries none (whose bytes stay those of a
// status without the field), and cut or hostile input that must fail.
#include "model/Usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "machine_test_util.h"
#include "model/Status.h"

using namespace machine_test;

namespace {

Wire& i64(Wire& w, int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    return w.i(static_cast<int32_t>(u >> 32)).i(static_cast<int32_t>(u & 0xffffffffu));
}

// A Rusage with every figure told apart.
void fill(Rusage& r, int64_t base) {
    r.total.ru_utime = time32{static_cast<int32_t>(base), 250000};
    r.total.ru_stime = time32{static_cast<int32_t>(base + 1), 999999};
    for (int k = 0; k < 14; ++k) r.total.counters[k] = base * 100 + k + (k == 13 ? (int64_t{1} << 40) : 0);
    r.ckpt_seconds = base + 7;
}

std::vector<std::string> names(DispatchUsage& d) {
    std::vector<std::string> out;
    for (int k = 0; k < d.eventCount(); ++k) out.push_back(d.event(k)->name.chars());
    return out;
}

// Every cut short of the whole must fail to decode into a fresh record of
// the kind that make() gives.
template <class Make>
void every_cut_fails(const Bytes& whole, Make make) {
    for (std::size_t n = 0; n < whole.size(); n += 4) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        Context* fresh = make();
        fresh->get_ref(nullptr);
        Element* target = fresh;
        EXPECT_EQ(decode(cut, target), 0) << "a cut at " << n << " of " << whole.size() << " bytes";
        fresh->rel_ref(nullptr);
    }
}

}  // namespace

TEST(UsageRecords, ARusageTravelsAsItsBlockAndItsCheckpointSeconds) {
    Rusage r;
    fill(r, 3);
    Wire w;
    w.i(QW_RUSAGE).i(QW_RusageFigures).i(3).i(250000).i(4).i(999999);
    for (int k = 0; k < 14; ++k) i64(w, r.total.counters[k]);
    w.i(QW_RusageCkptSeconds).i(QW_INT64);
    i64(w, 10).i(QW_SPEC_END_OF_RECORD);
    const Bytes bytes = wire_of(r);
    EXPECT_EQ(bytes, w.b);
    // type code, number, the 128-byte block, the checkpoint field, the end
    EXPECT_EQ(bytes.size(), 4u + 4u + 128u + 4u + 12u + 4u);

    Rusage back;
    Element* target = &back;
    ASSERT_EQ(decode(bytes, target), 1);
    EXPECT_EQ(back.utime_us(), 3250000);
    EXPECT_EQ(back.stime_us(), 4999999);
    EXPECT_EQ(back.total.counters[13], r.total.counters[13]);
    EXPECT_EQ(back.ckpt_seconds, 10);
    every_cut_fails(bytes, [] { return new Rusage; });
}

TEST(UsageRecords, ABlockWithImpossibleTimesIsRefused) {
    const struct {
        const char* what;
        int32_t usec, sec;
    } cases[] = {{"microseconds of a whole second", 1000000, 1}, {"negative microseconds", -1, 1},
                 {"negative seconds", 0, -5}};
    for (const auto& c : cases) {
        Wire w;
        w.i(QW_RUSAGE).i(QW_RusageFigures).i(c.sec).i(c.usec).i(0).i(0);
        for (int k = 0; k < 14; ++k) i64(w, 0);
        w.i(QW_SPEC_END_OF_RECORD);
        Rusage r;
        Element* target = &r;
        EXPECT_EQ(decode(w.b, target), 0) << c.what;
        EXPECT_EQ(r.utime_us(), 0) << c.what;
    }
}

TEST(UsageRecords, ADispatchUsageKeepsItsFiguresAndEventsInOrder) {
    DispatchUsage d;
    Rusage starter, job;
    fill(starter, 1);
    fill(job, 20);
    d.update_usage(0, string(), &starter, &job);
    // A later, smaller snapshot never lowers the figures.
    Rusage less;
    d.update_usage(1, string("preempt_start"), nullptr, &less);
    d.update_usage(2, string("nightly"), nullptr, nullptr);
    d.update_usage(1, string("preempt_start"), &starter, &job);
    d.update_event(1, string("completed"), 1234);
    ASSERT_EQ(d.eventCount(), 4);
    EXPECT_EQ(d.jobUsage.utime_us(), job.utime_us());
    EXPECT_EQ(d.event(1)->hasFigures, 0) << "an event without figures (accounting off)";
    EXPECT_EQ(d.event(0)->jobUsage.utime_us(), job.utime_us()) << "an event keeps the figures of its moment";

    const Bytes bytes = wire_of(d);
    DispatchUsage* back = new DispatchUsage;
    back->get_ref(nullptr);
    Element* target = back;
    ASSERT_EQ(decode(bytes, target), 1);
    // Two events of one name stay two: received events are never merged.
    EXPECT_EQ(names(*back), (std::vector<std::string>{"preempt_start", "nightly", "preempt_start", "completed"}));
    EXPECT_EQ(back->event(3)->time, 1234);
    EXPECT_EQ(back->event(2)->kind, 1);
    EXPECT_EQ(back->event(1)->kind, 2);
    EXPECT_EQ(back->event(1)->hasFigures, 0);
    EXPECT_EQ(back->jobUsage.stime_us(), job.stime_us());
    EXPECT_EQ(back->starterUsage.total.counters[5], starter.total.counters[5]);
    EXPECT_EQ(wire_of(*back), bytes) << "decoded and sent again, the same bytes";

    DispatchUsage* copy = back->dup();
    copy->get_ref(nullptr);
    back->rel_ref(nullptr);
    EXPECT_EQ(wire_of(*copy), bytes) << "a copy outlives its original";
    copy->rel_ref(nullptr);
    every_cut_fails(bytes, [] { return new DispatchUsage; });
}

TEST(UsageRecords, AStatusCarriesItsUsageOnlyWhenItHasOne) {
    Status plain(string("node1"));
    plain.state = Status::COMPLETED;
    plain.jobUtime = 5;
    const Bytes without = wire_of(plain);
    // The field's number appears nowhere in a status without usage.
    Wire number;
    number.i(QW_StatusDispatchUsage);
    EXPECT_EQ(std::search(without.begin(), without.end(), number.b.begin(), number.b.end()), without.end());

    Status with(string("node1"));
    with.copyFrom(plain);
    DispatchUsage* d = new DispatchUsage;
    d->update_event(1, string("completed"), 77);
    with.attachDispatchUsage(d);
    const Bytes bytes = wire_of(with);
    // The status's own fields come first, unchanged; the usage follows.
    ASSERT_GT(bytes.size(), without.size());
    EXPECT_TRUE(std::equal(without.begin(), without.end() - 4, bytes.begin()));

    for (const Bytes* b : {&without, &bytes}) {
        Element* e = nullptr;
        ASSERT_EQ(decode(*b, e), 1);
        Status* st = dynamic_cast<Status*>(e);
        ASSERT_NE(st, nullptr);
        st->get_ref(nullptr);
        EXPECT_EQ(st->state, Status::COMPLETED);
        if (b == &without) {
            EXPECT_EQ(st->dispatchUsage(), nullptr);
        } else {
            ASSERT_NE(st->dispatchUsage(), nullptr);
            EXPECT_EQ(names(*st->dispatchUsage()), std::vector<std::string>{"completed"});
            // A copy of the status holds a copy of the usage.
            Status twin;
            twin.copyFrom(*st);
            ASSERT_NE(twin.dispatchUsage(), nullptr);
            EXPECT_NE(twin.dispatchUsage(), st->dispatchUsage());
            EXPECT_EQ(twin.dispatchUsage()->event(0)->time, 77);
        }
        st->rel_ref(nullptr);
    }
    every_cut_fails(bytes, [] { return new Status; });
}

// A machine's own task count travels only where the placement gave one,
// and comes back with the status and its copies.
TEST(UsageRecords, AStatusCarriesItsTaskCountOnlyWhenItHasOne) {
    Status plain(string("node1"));
    plain.state = Status::RUNNING;
    const Bytes without = wire_of(plain);
    Wire number;
    number.i(QW_StatusTasks);
    EXPECT_EQ(std::search(without.begin(), without.end(), number.b.begin(), number.b.end()), without.end());
    Status counted(string("node1"));
    counted.copyFrom(plain);
    counted.tasks = 6;
    const Bytes bytes = wire_of(counted);
    ASSERT_GT(bytes.size(), without.size());
    for (const Bytes* b : {&without, &bytes}) {
        Element* e = nullptr;
        ASSERT_EQ(decode(*b, e), 1);
        Status* st = dynamic_cast<Status*>(e);
        ASSERT_NE(st, nullptr);
        st->get_ref(nullptr);
        EXPECT_EQ(st->tasks, b == &without ? 0 : 6);
        Status twin;
        twin.copyFrom(*st);
        EXPECT_EQ(twin.tasks, st->tasks);
        st->rel_ref(nullptr);
    }
}

// Sums of the figures of several machines: microseconds carry into the
// seconds, and a sum that would leave its width stops at the end it ran
// into instead of wrapping (times at 0x7fffffff seconds, counters at the
// 64-bit bounds); invalid figures leave the sum as it was.
TEST(UsageRecords, SummedFiguresCarryAndStopAtTheirBounds) {
    struct Case {
        const char* what;
        time32 acc_utime, add_utime, want_utime;
        int64_t acc_counter, add_counter, want_counter;
    };
    const Case cases[] = {
        {"carry", {1, 600000}, {2, 500000}, {4, 100000}, 5, 7, 12},
        {"exact second", {0, 500000}, {0, 500000}, {1, 0}, -3, 3, 0},
        {"seconds cap", {0x7ffffff0, 900000}, {0x20, 200000}, {0x7fffffff, 999999}, INT64_MAX - 1, 5, INT64_MAX},
        {"counter floor", {0, 0}, {0, 0}, {0, 0}, INT64_MIN + 2, -10, INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rusage64 acc{}, add{};
        acc.ru_utime = c.acc_utime;
        add.ru_utime = c.add_utime;
        acc.counters[4] = c.acc_counter;
        add.counters[4] = c.add_counter;
        ASSERT_EQ(update_rusage(acc, add), 0);
        EXPECT_EQ(acc.ru_utime.tv_sec, c.want_utime.tv_sec);
        EXPECT_EQ(acc.ru_utime.tv_usec, c.want_utime.tv_usec);
        EXPECT_EQ(acc.counters[4], c.want_counter);
    }
    rusage64 acc{}, bad{};
    acc.counters[0] = 9;
    bad.ru_stime = time32{1, 1000000};
    bad.counters[0] = 1;
    EXPECT_EQ(update_rusage(acc, bad), -4);
    EXPECT_EQ(acc.counters[0], 9);
}
