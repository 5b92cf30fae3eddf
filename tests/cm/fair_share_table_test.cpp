// The central manager's fair-share table: the merge of the scheduling
// daemons' tables, the used shares and their decay, the readers, the save
// file and the wire form of a table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fairshare/cmFairShare.h"
#include "model/FairShare.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "log/LogCapture.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../support/ManualClock.h"
#include "../support/ProcessTestUtil.h"
#include "../support/MemStream.h"
#include "../support/TestRecordEnv.h"

namespace {

// The clock's starting time and the stamp of most records, so a record stamped kNow has not
// decayed until a test advances the clock.
constexpr int32_t kNow = 1700000000;

// Runs one cmFairShareHashtable against a manual clock and fixed share values. send() plays a
// scheduling daemon that delivers its table, used() reads the counts as a client would, and rec()
// looks at the stored record without asking for a count. With 100 CPU seconds and 10 torus seconds
// a share, expected counts are the usage divided by these and truncated.
class FairShareTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        Timer::set_clock(&clock_);
        RecordEnv& env = record_env();
        saved_on_ = env.fair_share_on;
        saved_cps_ = env.cpu_per_share.load();
        saved_nps_ = env.cnode_seconds_per_share.load();
        env.fair_share_on = true;
        env.cpu_per_share = 100.0;
        env.cnode_seconds_per_share = 10.0;
        FairShare::fair_share_interval = 1;  // usage halves every hour
    }
    // The environment, the interval and the clock are global, so they are reset here; the timer in
    // particular must not keep a pointer to clock_ once the fixture is gone.
    void TearDown() override {
        RecordEnv& env = record_env();
        env.fair_share_on = saved_on_;
        env.cpu_per_share = saved_cps_;
        env.cnode_seconds_per_share = saved_nps_;
        FairShare::fair_share_interval = 0;
        Timer::set_clock(nullptr);
    }

    // A daemon's table of (name, type, cpu, vxu, stamp) records.
    struct Rec {
        const char* name;
        int type;
        double cpu;
        double vxu;
        int32_t stamp;
    };
    // Builds a table the caller must delete. Each record is inserted under the key it made for
    // itself: type 0 gives USER_ and the name, type 1 gives GROUP_ and the name.
    static FairShareHashtable* table_of(std::initializer_list<Rec> recs) {
        FairShareHashtable* t = new FairShareHashtable("CM::sent");
        for (const Rec& r : recs) {
            FairShareData* d = new FairShareData(string(r.name), r.cpu, r.stamp, r.type, -1, r.vxu);
            t->insert(d->key, d, "test");
        }
        return t;
    }
    void send(const char* schedd, std::initializer_list<Rec> recs) {
        FairShareHashtable* t = table_of(recs);
        table_.receiveNewData(string(schedd), t, "SendFairShareDataInboundTransaction");
        delete t;  // the transaction frees what carried the records
    }
    // Asks for the counts at the current clock time, so usage is aged first. The torus count
    // starts at -1, a value no test expects, so a call that leaves it unset shows up.
    int used(const char* key, int* vx = nullptr) {
        int v = -1;
        const int u = table_.get_used_shares(string(key), v);
        if (vx) *vx = v;
        return u;
    }
    // The cast is unchecked and callers use the result at once, so the key must name a record
    // already in the table.
    cmFairShareData* rec(const char* key) {
        return static_cast<cmFairShareData*>(table_.do_find(string(key)));
    }

    qwtest::ManualClock clock_{kNow};
    cmFairShareHashtable table_{"globalCMFairShareHashtable", record_env()};
    bool saved_on_ = false;
    double saved_cps_ = 0.0, saved_nps_ = 0.0;
};

// Each daemon's contribution is kept apart inside a record, so a new table replaces only what the
// same daemon sent before and the record's usage is the sum over the daemons.
TEST_F(FairShareTableTest, MergeKeepsTheLatestContributionOfEachDaemon) {
    send("s1", {{"alice", 0, 1250.0, 35.0, kNow}});
    int vx = 0;
    EXPECT_EQ(used("USER_alice", &vx), 12) << "1250 s over 100 s a share, truncated";
    EXPECT_EQ(vx, 3);
    send("s2", {{"alice", 0, 750.0, 0.0, kNow}});
    EXPECT_EQ(used("USER_alice"), 20) << "two daemons' usage is summed";
    EXPECT_EQ(rec("USER_alice")->scheddContributions->size(), 2u);

    // A newer table from s1 replaces its contribution; an older one is left.
    send("s1", {{"alice", 0, 1500.0, 35.0, kNow}});
    // 1500 from s1 plus 750 from s2 is 2250 s, or 22 shares. The new record has the same stamp as
    // the one it replaces, so an equal stamp is accepted.
    EXPECT_EQ(used("USER_alice"), 22);
    send("s1", {{"alice", 0, 9000.0, 0.0, kNow - 10}});
    // Had the record stamped 10 s earlier been taken, 9000 + 750 s would give 97 shares.
    EXPECT_EQ(used("USER_alice"), 22) << "an outdated contribution changes nothing";
    EXPECT_DOUBLE_EQ(rec("USER_alice")->cpu, 2250.0);

    // A user and a group of one name are two records; an empty table only
    // moves the daemon's time.
    send("s1", {{"alice", 1, 400.0, 0.0, kNow}});
    EXPECT_EQ(used("GROUP_alice"), 4);
    // The last table from s1 held only the group, yet the user's usage stays: leaving a record out
    // does not withdraw it.
    EXPECT_EQ(used("USER_alice"), 22);
    clock_.advance_to(kNow + 5);
    send("s3", {});
    // s3 counts as a contributor although it sent no records; the two records are the user and the
    // group alice.
    EXPECT_EQ(table_.contributing_count(), 3u);
    EXPECT_EQ(table_.size(), 2u);

    EXPECT_EQ(used("USER_nobody", &vx), 0);
    EXPECT_EQ(vx, 0) << "a key without a record has no used shares";
}

TEST_F(FairShareTableTest, ShareValueNotAboveZeroLeavesTheCounts) {
    record_env().cpu_per_share = 0.0;
    send("s1", {{"bob", 0, 500.0, 0.0, kNow}});
    EXPECT_EQ(used("USER_bob"), 0);
    record_env().cpu_per_share = 100.0;
    send("s1", {{"bob", 0, 800.0, 0.0, kNow}});
    EXPECT_EQ(used("USER_bob"), 8);
    // Not-a-number compares false with everything, so a test for "zero or less" would let it
    // through; the value has to be tested for being above zero.
    record_env().cpu_per_share = std::nan("");
    send("s1", {{"bob", 0, 2000.0, 0.0, kNow}});
    EXPECT_EQ(used("USER_bob"), 8) << "not-a-number does not count as a share value";
}

// 6400 s is 64 shares, and the usage is multiplied by 2^(-seconds / 3600): after half an hour 64 x
// 0.707 = 45.25, counted as 45, and after ten hours 64 / 1024, counted as 0. The cases share one
// table in rising time, so earlier readings must not change what a later one gives.
TEST_F(FairShareTableTest, UsageHalvesEveryInterval) {
    send("s1", {{"carol", 0, 6400.0, 640.0, kNow}});
    struct Case {
        int32_t at;
        int shares;
        int vx;
    } cases[] = {
        {kNow, 64, 64}, {kNow + 1800, 45, 45}, {kNow + 3600, 32, 32}, {kNow + 7200, 16, 16}, {kNow + 36000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at - kNow);
        clock_.advance_to(c.at);
        int vx = 0;
        EXPECT_EQ(used("USER_carol", &vx), c.shares);
        EXPECT_EQ(vx, c.vx);
    }
    // A later contribution of the same daemon replaces the decayed one.
    send("s1", {{"carol", 0, 1000.0, 0.0, kNow + 36000}});
    EXPECT_EQ(used("USER_carol"), 10);
}

// update_ALL brings the stored usage up to the clock but leaves used_shares as last counted, so
// code that reads the field directly can see an old count; get_used_shares counts anew.
TEST_F(FairShareTableTest, UpdateAllAgesButDoesNotRecount) {
    send("s1", {{"dave", 0, 1000.0, 0.0, kNow}});
    clock_.advance_to(kNow + 3600);
    table_.update_ALL("void cm::reconfig()");
    EXPECT_DOUBLE_EQ(rec("USER_dave")->cpu, 500.0);
    EXPECT_EQ(rec("USER_dave")->used_shares, 10) << "the count waits for a reader";
    clock_.advance_to(kNow + 3601);
    // One more second takes 500 s to about 499.9 s, or 4.999 shares, which truncates to 4.
    EXPECT_EQ(used("USER_dave"), 4);
}

TEST_F(FairShareTableTest, QueryOfNamedUsersAndGroups) {
    record_env().do_get_user("erin")->fair_shares = 30;
    record_env().do_get_group("staff")->fair_shares = 70;
    send("s1", {{"erin", 0, 900.0, 0.0, kNow}, {"staff", 1, 1800.0, 0.0, kNow}});
    Vector<string> users(0, 2), groups(0, 2), names(0, 4);
    Vector<int> types(0, 4), total(0, 4), u(0, 4), uv(0, 4);
    users.insert(string("idle"));
    users.insert(string("erin"));
    groups.insert(string("staff"));
    // The answer lists the users first and then the groups, each in the order asked. A name
    // without a record still gets its entry, with 0 used shares, so the count equals the number of
    // names.
    ASSERT_EQ(table_.getQueryData(users, groups, names, types, total, u, uv), 3);
    EXPECT_STREQ(names[0].chars(), "idle");
    EXPECT_EQ(u[0], 0);
    EXPECT_STREQ(names[1].chars(), "erin");
    EXPECT_EQ(types[1], 0);
    EXPECT_EQ(total[1], 30);
    EXPECT_EQ(u[1], 9);
    EXPECT_STREQ(names[2].chars(), "staff");
    EXPECT_EQ(types[2], 1);
    EXPECT_EQ(total[2], 70);
    EXPECT_EQ(u[2], 18);

    Vector<string> all(0, 4);
    Vector<int> t2(0, 4), tot2(0, 4), u2(0, 4), uv2(0, 4);
    // Without names the answer holds the table's own records, so "idle" does not appear.
    EXPECT_EQ(table_.getQueryData(all, t2, tot2, u2, uv2), 2);
}

// The host name ends in .invalid, which is reserved and never resolves. A contributing daemon
// whose machine is not found is logged and is not put in the list of those that are up.
TEST_F(FairShareTableTest, CheckSchedsLeavesOutADaemonWithoutAMachine) {
    send("no-such-host.invalid", {{"x", 0, 1.0, 0.0, kNow}});
    std::vector<cmMachine*> up;
    Vector<string> down(0, 2);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(table_.checkSchedds(up, down), 0);
    EXPECT_TRUE(up.empty());
    EXPECT_TRUE(log.contains("Can't find cmMachine for no-such-host.invalid"));
}

// The stamp is the largest 32-bit value. If it were merged, every later table from s1 would count
// as outdated and could never replace it, so the record is dropped and no entry is made.
TEST_F(FairShareTableTest, ContributionFromTheFutureIsRefused) {
    LogCapture log(D_ALWAYS);
    send("s1", {{"mallory", 0, 10.0, 0.0, 0x7fffffff}});
    EXPECT_EQ(table_.size(), 0u);
    EXPECT_TRUE(log.contains("ahead of the central manager's clock"));
}

// ---- the save file

std::string read_file(const std::string& path) {
    // Binary, as scrambled lines must come back byte for byte. A file that cannot be opened reads
    // as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A save file of plain lines, scrambled as the central manager writes them.
std::string scrambled(const std::vector<std::string>& lines) {
    std::string out;
    for (std::string l : lines) {
        // Works on a copy of the line, and before the newline is added: the newline stays plain,
        // so the reader can still split the file into lines.
        fairshare_file::scramble(&l[0], l.size());
        out += l;
        out += '\n';
    }
    return out;
}

FairShareHashtable* restore_text(cmFairShareHashtable& t, const std::string& text) {
    // The cast only satisfies the signature; a stream opened with "r" does not write to the text.
    // Opening may fail for a size of 0, and the helper then returns nullptr just as for a refused
    // file. The caller deletes the table returned.
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!fp) return nullptr;
    FairShareHashtable* r = t.restoreFromFile(fp, string("restored"));
    std::fclose(fp);
    return r;
}

TEST_F(FairShareTableTest, SavedFileRestoresEveryRecord) {
    send("s1", {{"alice", 0, 1234.5, 6.25, kNow}, {"staff", 1, 99.0, 0.0, kNow}});
    qwtest::ScratchTree dir("qw_fs", {});
    const std::string path = dir.dir() + "/fs";
    FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_EQ(table_.saveToFile(fp), 0);
    std::fclose(fp);
    const std::string text = read_file(path);
    // One line for the save time and one for each of the two records.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.find("alice"), std::string::npos) << "lines are scrambled";

    // A save time must lie before the current time, so the clock has to move between a save and a
    // restore.
    clock_.advance_to(kNow + 10);
    FairShareHashtable* r = restore_text(table_, text);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 2u);
    FairShareData* a = r->do_find(string("USER_alice"));
    ASSERT_NE(a, nullptr);
    // Restoring does not age the usage, although 10 s have passed; the record carries the save
    // time as its stamp, so the decay can be worked out from there later.
    EXPECT_DOUBLE_EQ(a->cpu, 1234.5);
    EXPECT_DOUBLE_EQ(a->vxu, 6.25);
    EXPECT_EQ(a->time_stamp, kNow) << "the save time";
    ASSERT_NE(r->do_find(string("GROUP_staff")), nullptr);
    delete r;

    // An empty table saves the time line alone, and restores empty.
    cmFairShareHashtable empty("empty", record_env());
    fp = std::fopen(path.c_str(), "w");
    ASSERT_EQ(empty.saveToFile(fp), 0);
    std::fclose(fp);
    clock_.advance_to(kNow + 11);
    r = restore_text(table_, read_file(path));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 0u);
    delete r;
    EXPECT_EQ(table_.saveToFile(nullptr), -1);
}

// The first line is the save time, and each further line is a name, a type of 0 or 1, the CPU
// seconds and, if wanted, the torus seconds. One bad line refuses the whole file, even after good
// ones, and logs a warning. The clock stands at kNow + 100, so a save time of exactly that value
// is already refused.
TEST_F(FairShareTableTest, DamagedSaveFileRestoresNothing) {
    clock_.advance_to(kNow + 100);
    const std::string t = std::to_string(kNow);
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool ok;
        int records;
    } cases[] = {
        {"good", {t, "alice 0 10", "staff 1 5 2"}, true, 2},
        {"no torus figure", {t, "alice 0 10"}, true, 1},
        {"twice: the later wins", {t, "alice 0 10", "alice 0 20"}, true, 1},
        {"type 2", {t, "alice 2 10"}, false, 0},
        {"negative cpu", {t, "alice 0 -1"}, false, 0},
        {"negative torus", {t, "alice 0 1 -5"}, false, 0},
        {"no blank", {t, "alice"}, false, 0},
        {"unprintable name", {t, std::string("al\x01ice 0 1")}, false, 0},
        {"nothing after the type", {t, "alice 0"}, false, 0},
        {"save time 0", {"0", "alice 0 1"}, false, 0},
        {"save time now", {std::to_string(kNow + 100), "alice 0 1"}, false, 0},
        {"save time ahead", {std::to_string(kNow + 5000)}, false, 0},
        {"save time not a number", {"soon"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        FairShareHashtable* r = restore_text(table_, scrambled(c.lines));
        EXPECT_EQ(r != nullptr, c.ok);
        if (r) {
            EXPECT_EQ(static_cast<int>(r->size()), c.records);
            if (std::string(c.what) == "twice: the later wins") {
                EXPECT_DOUBLE_EQ(r->do_find(string("USER_alice"))->cpu, 20.0);
            }
        } else {
            EXPECT_TRUE(log.contains("FAIRSHARE_WARNING"));
        }
        delete r;
    }
    EXPECT_EQ(restore_text(table_, ""), nullptr) << "an empty file";
    // A file cut in the middle of a record line.
    const std::string whole = scrambled({t, "alice 0 1000"});
    // Drops only the final newline; the record itself is whole and is accepted.
    FairShareHashtable* last = restore_text(table_, whole.substr(0, whole.size() - 1));
    EXPECT_NE(last, nullptr) << "the last line without its newline";
    delete last;
    // Keeps the time line with its newline and three characters of the record, which then has no
    // type or usage.
    EXPECT_EQ(restore_text(table_, whole.substr(0, t.size() + 4)), nullptr);
}

TEST_F(FairShareTableTest, SaveToPathIsAtomicAndADamagedFileIsIgnored) {
    qwtest::ScratchTree dir("qw_fs", {});
    const std::string path = dir.dir() + "/fair_share";
    send("s1", {{"alice", 0, 5000.0, 0.0, kNow}});
    ASSERT_EQ(table_.save_to_path(path.c_str(), "test"), 0);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "no temporary file is left";

    // A fresh table (a restarted central manager) reads it back.
    clock_.advance_to(kNow + 60);
    cmFairShareHashtable again("globalCMFairShareHashtable", record_env());
    ASSERT_EQ(again.restore_from_path(path.c_str(), "cm::init"), 0);
    int vx = 0;
    // 5000 s x 2^(-60 / 3600) is about 4943 s, or 49 shares after truncation.
    EXPECT_EQ(again.get_used_shares(string("USER_alice"), vx), 49) << "50 shares, a minute of decay";

    // The first daemon's own table replaces what the file bridged.
    FairShareHashtable* t = table_of({{"alice", 0, 300.0, 0.0, kNow + 60}});
    again.receiveNewData(string("s1"), t, "SendFairShareDataInboundTransaction");
    delete t;
    // 300 s alone gives 3; added to the restored usage it would give 52.
    EXPECT_EQ(again.get_used_shares(string("USER_alice"), vx), 3);

    // A damaged file is logged and ignored; the next save is good again.
    write_file(path, "garbage\n");
    LogCapture log(D_ALWAYS);
    // The results differ by cause: -2 for a damaged file, -1 for one that is not there, 0 for a
    // table read back.
    EXPECT_EQ(again.restore_from_path(path.c_str(), "cm::init"), -2);
    EXPECT_TRUE(log.contains("is damaged; it is ignored"));
    EXPECT_EQ(again.get_used_shares(string("USER_alice"), vx), 3) << "the table is left alone";
    EXPECT_EQ(again.restore_from_path((dir.dir() + "/none").c_str(), "cm::init"), -1);
    ASSERT_EQ(again.save_to_path(path.c_str(), "test"), 0);
    cmFairShareHashtable third("third", record_env());
    // The file was saved at kNow + 60, so restoring needs at least one second more.
    clock_.advance_to(kNow + 61);
    EXPECT_EQ(third.restore_from_path(path.c_str(), "cm::init"), 0);
    EXPECT_EQ(third.size(), 1u);

    // A directory that cannot be written: the error, and the old file stays.
    EXPECT_NE(again.save_to_path((dir.dir() + "/missing/dir/f").c_str(), "test"), 0);
}

// ---- the wire form

std::vector<uint8_t> encode_table(FairShareHashtable& t) {
    testsupport::MemStream out;
    // routeFastPath serves both directions: it writes to a stream made empty, as here, and reads
    // from one made with bytes, as in decode_into. It returns 1 on success and 0 on failure.
    EXPECT_EQ(t.routeFastPath(out.stream, "test"), 1);
    return out.bytes();
}

int decode_into(FairShareHashtable& t, const std::vector<uint8_t>& bytes) {
    testsupport::MemStream in(bytes);
    return t.routeFastPath(in.stream, "test");
}

// The bytes of one record, with the count given.
std::vector<uint8_t> hostile(int32_t count, const char* name, int32_t type, double cpu, double vxu, int32_t ts) {
    // The fields must go out in the order the decoder reads them. The count is written as given
    // while exactly one record follows, so a case can make the two disagree.
    testsupport::MemStream out;
    xdr_int(out.stream.xdrs(), &count);
    string n(name);
    out.stream.route(n);
    xdr_int(out.stream.xdrs(), &type);
    xdr_double(out.stream.xdrs(), &cpu);
    xdr_double(out.stream.xdrs(), &vxu);
    xdr_int(out.stream.xdrs(), &ts);
    return out.bytes();
}

TEST_F(FairShareTableTest, WireFormRoundTripsAndRefusesHostileRecords) {
    FairShareHashtable* sent = table_of({{"alice", 0, 12.5, 1.5, kNow}, {"staff", 1, 3.0, 0.0, kNow - 1}});
    const std::vector<uint8_t> bytes = encode_table(*sent);
    delete sent;
    FairShareHashtable got("CM::s1");
    ASSERT_EQ(decode_into(got, bytes), 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_DOUBLE_EQ(got.do_find(string("USER_alice"))->cpu, 12.5);
    // Each record keeps its own stamp across the wire; the two differ by a second to show it.
    EXPECT_EQ(got.do_find(string("GROUP_staff"))->time_stamp, kNow - 1);

    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t kept = 0;  // the good records read before the failure
    } cases[] = {
        {"negative count", hostile(-1, "a", 0, 1, 0, kNow)},
        {"huge count", hostile(0x7fffffff, "a", 0, 1, 0, kNow)},
        {"count beyond the records", hostile(2, "a", 0, 1, 0, kNow), 1},
        {"type 7", hostile(1, "a", 7, 1, 0, kNow)},
        {"negative cpu", hostile(1, "a", 0, -1, 0, kNow)},
        {"cpu not a number", hostile(1, "a", 0, nan, 0, kNow)},
        {"huge cpu", hostile(1, "a", 0, 1e300, 0, kNow)},
        {"negative torus", hostile(1, "a", 0, 1, -2, kNow)},
        {"time stamp 0", hostile(1, "a", 0, 1, 0, 0)},
        {"negative time stamp", hostile(1, "a", 0, 1, 0, -5)},
        {"empty name", hostile(1, "", 0, 1, 0, kNow)},
        {"blank in the name", hostile(1, "a b", 0, 1, 0, kNow)},
        {"truncated", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FairShareHashtable t("CM::hostile");
        // A failed decode returns 0 but leaves the records read before the bad one in the table,
        // so callers must go by the result and not by the size. A count of 2 with one record keeps
        // 1, while the huge count keeps 0 although a good record follows: it is refused before any
        // record is read.
        EXPECT_EQ(decode_into(t, c.bytes), 0);
        EXPECT_EQ(t.size(), c.kept);
    }
}

}  // namespace
