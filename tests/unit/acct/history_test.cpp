/*
 * Checks that job and reservation records survive being turned into one line of text each, parsed
 * back and kept in a file. The record tests work in memory: a record goes through
 * format_history_line, and the line, whole, cut or altered, goes to parse_history_line, which must
 * tell good, damaged and other-version lines apart. The file tests put such lines into scratch
 * files and compare the records delivered to a callback, and the counts in HistoryScan, with what
 * was written. Most tests start from the same sample job, so its values reappear as literal text
 * in the expectations.
 */
#include "acct/History.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace qwacct;

namespace {

// Builds the job with three steps that end in different ways: completed, removed and never run.
// LineIsReadable looks for text made from these values, so changing one here means changing the
// expected text there.
JobHistory sample_job() {
    JobHistory j;
    j.id = "node1.example.7";
    j.owner = "alice";
    j.uid = 1001;
    j.unix_group = "staff";
    j.submit_host = "node1.example";
    j.job_name = "nightly run, part 2";  // a blank and a comma
    j.queued = 1767000000;
    j.ended = 1767000120;
    j.utime = 3500001;
    j.stime = 20;
    j.events = {"nightly@1767000010", "completed@1767000110"};
    j.state = "Completed";
    StepHistory a;
    a.name = "0";
    a.job_class = "small";
    a.group = "No_Group";
    a.account = "4711";
    a.state = "Completed";
    a.how = EndHow::COMPLETED;
    // An exit status sits in the second byte of a wait status, so this is exit code 3 and the line
    // shows exit:3. Step b holds a bare signal number instead, which shows as signal:9.
    a.wait_status = 3 << 8;
    a.dispatches = 1;
    a.start = 1767000005;
    a.end = 1767000110;
    // The second machine's name holds a plus sign and a percent sign, and must still come back
    // unchanged from the round trip.
    a.machines = {{"node1.example", 3500001, 20}, {"node2+x%y", 0, 0}};
    StepHistory b;
    b.name = "report";
    b.state = "Removed";
    b.how = EndHow::REMOVED;
    b.removed_by = "bob@node1";
    b.wait_status = SIGKILL;
    // Why a step ended, with what the line must escape: blanks, commas,
    // line ends.
    StepHistory c;
    c.name = "missing";
    c.state = "Not Run";
    c.how = EndHow::NOT_RUN;
    c.reason = "node1: cannot run /no/such/program, errno = 2\nnode2: refused, 100% full";
    c.dispatches = 2;
    j.steps = {a, b, c};
    return j;
}

// Compares field by field, so a field added to the records is checked by the round trip only once
// it is added here too. Steps and machines are matched by index, which makes their order part of
// the check.
void expect_same(const JobHistory& x, const JobHistory& y) {
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.owner, y.owner);
    EXPECT_EQ(x.uid, y.uid);
    EXPECT_EQ(x.unix_group, y.unix_group);
    EXPECT_EQ(x.submit_host, y.submit_host);
    EXPECT_EQ(x.job_name, y.job_name);
    EXPECT_EQ(x.queued, y.queued);
    EXPECT_EQ(x.ended, y.ended);
    EXPECT_EQ(x.utime, y.utime);
    EXPECT_EQ(x.stime, y.stime);
    EXPECT_EQ(x.events, y.events);
    EXPECT_EQ(x.state, y.state);
    EXPECT_EQ(x.res_start, y.res_start);
    EXPECT_EQ(x.res_duration, y.res_duration);
    EXPECT_EQ(x.res_machines, y.res_machines);
    // ASSERT stops this helper before the loop could index past the shorter list. It returns from
    // the helper only; the calling test goes on.
    ASSERT_EQ(x.steps.size(), y.steps.size());
    for (std::size_t i = 0; i < x.steps.size(); ++i) {
        const StepHistory &a = x.steps[i], &b = y.steps[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.job_class, b.job_class);
        EXPECT_EQ(a.group, b.group);
        EXPECT_EQ(a.account, b.account);
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.how, b.how);
        EXPECT_EQ(a.removed_by, b.removed_by);
        EXPECT_EQ(a.reason, b.reason);
        EXPECT_EQ(a.wait_status, b.wait_status);
        EXPECT_EQ(a.dispatches, b.dispatches);
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.end, b.end);
        ASSERT_EQ(a.machines.size(), b.machines.size());
        for (std::size_t k = 0; k < a.machines.size(); ++k) {
            EXPECT_EQ(a.machines[k].name, b.machines[k].name);
            EXPECT_EQ(a.machines[k].utime, b.machines[k].utime);
            EXPECT_EQ(a.machines[k].stime, b.machines[k].stime);
        }
    }
}

// The process id keeps test processes that run at the same time off each other's files. Within one
// process the same name gives the same path, so each test uses its own name and unlinks the file.
std::string scratch(const char* name) {
    return std::string("/tmp/qw_history_test_") + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a reader opens it. Binary mode and truncation make the content
    // exactly the given bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// Covers a full job, a job with almost every field left at its default, and a reservation, so
// empty fields must survive as well as filled ones.
TEST(HistoryRecord, RoundTripsEveryKindOfRecord) {
    JobHistory empty_job;
    empty_job.id = "h.1";
    empty_job.state = "Removed";
    JobHistory res;
    res.kind = JobHistory::RESERVATION;
    res.id = "h.r.3";
    res.owner = "carol";
    res.queued = 1767000000;
    res.ended = 1767003600;
    res.res_start = 1767000100;
    res.res_duration = 3500;
    res.res_machines = {"a.example", "b.example"};
    res.state = "Complete";
    for (const JobHistory& j : {sample_job(), empty_job, res}) {
        const std::string line = format_history_line(j);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
        JobHistory back;
        // The parser gets the length without the line end, as the other direct calls in these
        // tests do.
        ASSERT_EQ(parse_history_line(line.data(), line.size() - 1, back), LineResult::OK) << line;
        expect_same(j, back);
    }
}

TEST(HistoryRecord, LineIsReadable) {
    const std::string line = format_history_line(sample_job());
    // What the scheduling daemon's older readers and the administrators'
    // grep look for: the id first, the state last, times in UTC words.
    EXPECT_EQ(line.rfind("node1.example.7 ", 0), 0u) << line;
    // 1767000000 seconds after the epoch is 09:20:00 UTC on 29 December 2025. Event times stay
    // plain numbers, as the events check below shows.
    EXPECT_NE(line.find(" queued=2025-12-29T09:20:00Z "), std::string::npos) << line;
    // CPU times are held in microseconds: 3500001 becomes 3.500001, and 20 is padded to 0.000020.
    EXPECT_NE(line.find(" cpu=3.500001+0.000020 "), std::string::npos) << line;
    EXPECT_NE(line.find(" events=nightly@1767000010,completed@1767000110 "), std::string::npos) << line;
    EXPECT_NE(line.find(",completed,,exit:3,1,"), std::string::npos) << line;
    // A step with no reason keeps the twelve fields older readers take;
    // a reason is a thirteenth, escaped.
    EXPECT_NE(line.find(",removed,bob@node1,signal:9,0,-,-,- s2="), std::string::npos) << line;
    EXPECT_NE(line.find(",-,node1:%20cannot%20run%20/no/such/program"), std::string::npos) << line;
    // The last eleven characters are a blank, the nine letters of the state and the line end.
    EXPECT_EQ(line.substr(line.size() - 11), " Completed\n") << line;
}

// Tries each shorter length and each single changed byte. A cut line must merely not be OK, while
// an altered one must be DAMAGED, even when the altered byte is the version digit: a version is
// believed only if the checksum fits.
TEST(HistoryRecord, EveryCutOrAlteredLineIsDamaged) {
    const std::string line = format_history_line(sample_job());
    const std::size_t n = line.size() - 1;
    JobHistory j;
    for (std::size_t cut = 0; cut < n; ++cut)
        EXPECT_NE(parse_history_line(line.data(), cut, j), LineResult::OK) << "cut at " << cut;
    for (std::size_t at = 0; at < n; ++at) {
        std::string bad = line;
        // Picks y where the byte is already x, so that the line really differs at each position.
        bad[at] = bad[at] == 'x' ? 'y' : 'x';
        EXPECT_EQ(parse_history_line(bad.data(), n, j), LineResult::DAMAGED) << "altered at " << at;
    }
}

TEST(HistoryRecord, OtherVersionsAreTold) {
    JobHistory j;
    // The first form: no fields, no checksum.
    const std::string old = "h.3 alice 1001 1767000000 1767000100 cpu=0.000000+0.000000 events=- Completed";
    EXPECT_EQ(parse_history_line(old.data(), old.size(), j), LineResult::OTHER_VERSION);
    // A later version with its own checksum.
    std::string later = format_history_line(sample_job());
    // The line end goes first, because the checksum computed below runs to the end of the string
    // and must not take it in.
    later.pop_back();
    const std::size_t v = later.find(" v=2 ");
    later.replace(v, 5, " v=3 ");
    const std::size_t c = later.rfind(" crc=");
    const std::string state = later.substr(c + 14);
    // The checksum covers the line without its own field. That field is five characters of " crc="
    // and eight hex digits, so the sum runs up to c and resumes at c + 13, the blank before the
    // state. It must be computed after the version is changed; with the old sum the line would
    // count as damaged.
    uint32_t crc = history_crc32(0, later.data(), c);
    crc = history_crc32(crc, later.data() + c + 13, later.size() - c - 13);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", crc);
    later.replace(c + 5, 8, hex);
    EXPECT_EQ(parse_history_line(later.data(), later.size(), j), LineResult::OTHER_VERSION) << later;
}

// A dash stands for time zero in both directions. The largest accepted time is the last second a
// signed 32-bit number holds; one second later is refused, as are month 13, a blank in place of
// the T and a missing Z.
TEST(HistoryRecord, TimesConvertBothWays) {
    struct {
        const char* text;
        bool ok;
        int32_t t;
    } cases[] = {{"-", true, 0},
                 {"1970-01-01T00:00:01Z", true, 1},
                 {"2038-01-19T03:14:07Z", true, 0x7fffffff},
                 {"2038-01-19T03:14:08Z", false, 0},
                 {"2026-13-01T00:00:00Z", false, 0},
                 {"2026-12-28 04:30:12Z", false, 0},
                 {"2026-12-28T04:30:12", false, 0}};
    for (const auto& c : cases) {
        // Starts at -1 so that the dash case shows the parser really stores zero.
        int32_t t = -1;
        EXPECT_EQ(parse_history_time(c.text, std::strlen(c.text), t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.t) << c.text;
            EXPECT_EQ(history_time(t), c.text);
        }
    }
}

TEST(HistoryFile, ReaderSkipsAndCountsDamage) {
    const std::string a = format_history_line(sample_job());
    JobHistory other = sample_job();
    other.id = "node1.example.8";
    const std::string b = format_history_line(other);
    std::string altered = a;
    // Turns the dot after node1 into a slash. The line end is untouched, so this remains one
    // separate, damaged line.
    altered[5] ^= 1;
    const std::string torn = b.substr(0, b.size() / 2);
    const std::string path = scratch("damage");
    write_file(path, a + altered + "h.3 alice 1001 1 2 cpu=0.000000+0.000000 events=- Completed\n" + "\n" + b + torn);
    HistoryScan scan;
    std::vector<std::string> ids;
    std::string error;
    ASSERT_TRUE(read_history_file(path, [&](const JobHistory& j) { ids.push_back(j.id); }, scan, error)) << error;
    EXPECT_EQ(ids, (std::vector<std::string>{"node1.example.7", "node1.example.8"}));
    EXPECT_EQ(scan.records, 2);
    // The altered line and the torn last one. The empty line is counted nowhere, and the good
    // record behind the damage is still delivered.
    EXPECT_EQ(scan.damaged, 2);
    EXPECT_EQ(scan.other_version, 1);
    ::unlink(path.c_str());
}

// A file of many megabytes is parsed block by block on worker threads: the
// records still reach the caller whole, once each and in the file's order,
// with lines that cross block ends, a line longer than a block, damaged
// lines between blocks and a torn last line.
TEST(HistoryFile, ALongFileIsReadInOrderAsTheTextIs) {
    std::string text;
    JobHistory j = sample_job();
    JobHistory big = sample_job();
    big.job_name.assign(3u << 20, 'n');  // longer than a read block
    const std::string other_version = "h.3 alice 1001 1 2 cpu=0.000000+0.000000 events=- Completed\n";
    for (int i = 0; text.size() < (24u << 20); ++i) {
        // The two jobs are reused and only the id changes, so the ids alone show the order. Number
        // 5000 is no multiple of 997, so the long record stays undamaged and must arrive.
        JobHistory& r = i == 5000 ? big : j;
        r.id = "node1.example." + std::to_string(i);
        std::string line = format_history_line(r);
        if (i % 997 == 0) line[3] ^= 1;  // damaged
        text += line;
        if (i % 1499 == 0) text += other_version;
        if (i % 2003 == 0) text += "\n";
    }
    const std::string last = format_history_line(sample_job());
    text += last.substr(0, last.size() - 9);  // torn

    HistoryScan want;
    std::vector<std::string> want_ids;
    // Parsing the same text from memory gives the expected ids and counts, so the test need not
    // work out how many lines the loop spoiled.
    read_history_text(text.data(), text.size(), [&](const JobHistory& r) { want_ids.push_back(r.id); }, want);
    ASSERT_GT(want.records, 20000);

    const std::string path = scratch("long");
    write_file(path, text);
    HistoryScan scan;
    std::vector<std::string> ids;
    std::size_t big_name = 0;
    std::string error;
    ASSERT_TRUE(read_history_file(
        path,
        [&](const JobHistory& r) {
            // The callback takes no lock, so it relies on the reader never running two calls at
            // once.
            ids.push_back(r.id);
            big_name = std::max(big_name, r.job_name.size());
        },
        scan, error))
        << error;
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(big_name, 3u << 20);
    EXPECT_EQ(scan.records, want.records);
    EXPECT_EQ(scan.damaged, want.damaged);
    EXPECT_EQ(scan.other_version, want.other_version);
    // The byte count takes in the whole file, including damaged, empty and torn lines.
    EXPECT_EQ(scan.bytes, static_cast<long long>(text.size()));
    ::unlink(path.c_str());
}

TEST(HistoryFile, BadFilesAreRefusedWithTheirReason) {
    const std::string path = scratch("bad");
    struct {
        const char* name;
        // A std::string rather than a C string, because the binary case holds zero bytes and is
        // built with an explicit length of 11.
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "is empty"},
        {"not history", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\n", 11) + "binary junk\n", "is not a history file"},
        {"only torn", format_history_line(sample_job()).substr(0, 40), "is not a history file"},
        {"other version", "h.3 alice 1001 1 2 cpu=0.000000+0.000000 events=- Completed\n", "another version"},
        // A text file whose lines hold blanks, as /etc/passwd's do.
        {"text with blanks",
         "root:x:0:0:root:/root:/bin/bash\nlist:x:38:38:Mailing List Manager:/var/list:/usr/sbin/nologin\n"
         "a b c d e f g h\n",
         "is not a history file"},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        HistoryScan scan;
        std::string error;
        EXPECT_FALSE(read_history_file(path, [](const JobHistory&) {}, scan, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    ::unlink(path.c_str());
    // The scratch file is gone by now, so this read must fail with the system's text for a missing
    // file. The directory below must be refused too, with no particular wording expected.
    HistoryScan scan;
    std::string error;
    EXPECT_FALSE(read_history_file(path, [](const JobHistory&) {}, scan, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(read_history_file("/tmp", [](const JobHistory&) {}, scan, error));
}

TEST(HistoryFile, AppendsWholeLinesAndCutsATornTail) {
    const std::string path = scratch("append");
    ::unlink(path.c_str());
    std::string error;
    const std::string a = format_history_line(sample_job());
    ASSERT_TRUE(append_history_line(path, a, error)) << error;
    // A crash in the middle of the next write.
    {
        std::ofstream(path, std::ios::app) << a.substr(0, 30);
    }
    // The return value is the number of bytes cut. The second call finds a whole last line and
    // leaves the file alone.
    EXPECT_EQ(cut_torn_history_tail(path, error), 30);
    EXPECT_EQ(cut_torn_history_tail(path, error), 0);
    // Without the cut, this record would be joined to the 30 leftover bytes and the combined line
    // would be damaged; the counts below show two good records and no damage.
    ASSERT_TRUE(append_history_line(path, a, error)) << error;
    HistoryScan scan;
    ASSERT_TRUE(read_history_file(path, [](const JobHistory&) {}, scan, error)) << error;
    EXPECT_EQ(scan.records, 2);
    EXPECT_EQ(scan.damaged, 0);
    // A file that is nothing but a torn line is emptied.
    write_file(path, "abc");
    EXPECT_EQ(cut_torn_history_tail(path, error), 3);
    struct stat st;
    // The file must still exist, with length zero, rather than be removed.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ::unlink(path.c_str());
    EXPECT_EQ(cut_torn_history_tail(path, error), 0) << "no file, nothing to cut";
}
