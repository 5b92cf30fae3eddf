// The older release's job queue (the .dir/.pag database qwdbconvert reads)
// and the OpSys rewrite of requirements and preferences.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "JobQueue.h"

namespace {

// The operator and the spacing around it stay as written; only the quoted constant is swapped.
// Without a closing quote the constant runs to the end of the text, so the trailing && Arch == x
// goes with it and that still counts as one replacement.
TEST(OpSysRewrite, ReplacesOnlyComparisonsWithATextConstant) {
    // The quotes belong to the replacement, because the old constant is replaced together with its
    // own.
    const std::string r1 = "\"R1\"";
    struct Case {
        const char* what;
        std::string in, out;
        int count;
    } cases[] = {
        {"Arch kept, OpSys replaced", "(Arch == \"x86\") && (OpSys == \"R0\")", "(Arch == \"x86\") && (OpSys == \"R1\")", 1},
        {"every operator", "OpSys!=\"a\" || OpSys =< \"b\" || OpSys>=\"c\" || OpSys<\"d\"",
         "OpSys!=\"R1\" || OpSys =< \"R1\" || OpSys>=\"R1\" || OpSys<\"R1\"", 4},
        {"a longer name", "MyOpSys == \"R0\"", "MyOpSys == \"R0\"", 0},
        {"not a text constant", "OpSys == Other", "OpSys == Other", 0},
        {"a single =", "OpSys = \"R0\"", "OpSys = \"R0\"", 0},
        {"ending in OpSys", "Arch == \"x\" && OpSys", "Arch == \"x\" && OpSys", 0},
        {"no closing quote", "OpSys == \"R0 && Arch == x", "OpSys == \"R1\"", 1},
        {"empty", "", "", 0},
    };
    for (const Case& c : cases) {
        std::string e = c.in;
        // The call edits e in place and returns the number of replacements, so it has to run
        // before e is compared.
        EXPECT_EQ(rewrite_opsys(e, r1), c.count) << c.what;
        EXPECT_EQ(e, c.out) << c.what;
    }
    // A replacement much longer than the constants, many times over.
    const std::string longer = "\"" + std::string(300, 'L') + "\"";
    // Each constant grows from 3 to 302 characters, so 50 replacements take the text from 796 to
    // 15746 characters. An offset not moved past the inserted text would show here.
    std::string many, expected;
    for (int i = 0; i < 50; ++i) {
        // The std::string wrapper is needed: two plain character pointers cannot be added.
        many += (i ? " || " : "") + std::string("OpSys == \"a\"");
        expected += (i ? " || " : "") + std::string("OpSys == ") + longer;
    }
    EXPECT_EQ(rewrite_opsys(many, longer), 50);
    EXPECT_EQ(many, expected);
}

// The executable and comment lines hold the same comparison and must stay as they are, so the
// count is 2. The keyword is found whatever its case and the blanks around #, @ and =.
TEST(OpSysRewrite, TouchesOnlyRequirementsAndPreferencesOfAJobCommandFile) {
    std::string text =
        "# @ executable = /bin/OpSys == \"R0\"\n#@Requirements = (OpSys == \"R0\")\n"
        "  #  @  preferences=OpSys==\"R0\"\n# @ comment = OpSys == \"R0\"\n# @ queue";
    EXPECT_EQ(rewrite_command_file_opsys(text, "\"R1\""), 2);
    EXPECT_EQ(text,
              "# @ executable = /bin/OpSys == \"R0\"\n#@Requirements = (OpSys == \"R1\")\n"
              "  #  @  preferences=OpSys==\"R1\"\n# @ comment = OpSys == \"R0\"\n# @ queue");
}

// Each test gets its own scratch tree. name_ is the path without a suffix; the database lives in
// name_.dir and name_.pag. Writing and scanning open separate handles, so what is read has passed
// through the files.
class OldQueue : public ::testing::Test {
protected:
    OldQueue() : tree_("qw_oldqueue", {}) { name_ = tree_.path("job_queue"); }
    // The same n gives the same job, so a test can rebuild the expected record from its number
    // alone.
    OmJob job(int n) const {
        OmJob j;
        j.number = n;
        j.number2 = -1;
        j.uid = 1000;
        j.queue_date = 1700000000 + n;
        j.steps = 1;
        // Eight different bytes, so a swapped or lost one changes the value.
        j.value64 = 0x0102030405060708ull;
        j.value32 = 7;
        j.name = "host." + std::to_string(n);
        j.owner = "user";
        j.file_name = "job.cmd";
        j.initial_dir = "/tmp";
        j.text = "# @ queue\n";
        return j;
    }
    // Jobs are numbered from 1. A failed ASSERT leaves only this helper, not the calling test.
    void write(int jobs) {
        JobQueueDatabase q(name_, JobQueueDatabase::READ_WRITE_CREATE, 0600);
        ASSERT_TRUE(q.ok()) << q.error();
        for (int i = 1; i <= jobs; ++i) ASSERT_EQ(q.store(job(i)), 0);
        ASSERT_EQ(q.close(), 0);
    }
    // Scans the queue: the numbers read, and the error when it stopped.
    std::vector<int> scan(std::string& error) {
        JobQueueDatabase q(name_, JobQueueDatabase::READ_ONLY, 0600);
        std::vector<int> got;
        if (!q.ok()) {
            error = q.error();
            return got;
        }
        // Jobs handed over before the scan stops stay in got; error is left untouched on success.
        if (!q.scan([&](OmJob& j) { got.push_back(j.number); })) error = q.error();
        return got;
    }
    qwtest::ScratchTree tree_;
    std::string name_;
};

TEST_F(OldQueue, StoredJobsReadBackWholeInOrder) {
    write(3);
    JobQueueDatabase q(name_, JobQueueDatabase::READ_ONLY, 0600);
    ASSERT_TRUE(q.ok()) << q.error();
    std::vector<OmJob> got;
    ASSERT_EQ(q.scan([&](OmJob& j) { got.push_back(j); }), 1) << q.error();
    // Must hold before got is indexed below.
    ASSERT_EQ(got.size(), 3u);
    // Comparing encoded forms covers every field the encoding carries.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(encode_om_job(got[i]), encode_om_job(job(i + 1)));
}

TEST_F(OldQueue, DamageStopsTheScanWithWhereItLies) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& pag)> damage;
        std::vector<int> read;  // the jobs read before the damage
        // Matched as a substring, so the rest of the message may vary.
        std::string error;      // found in the message
    } cases[] = {
        {"a .dir cut in an entry", [](const std::string& d, const std::string&) { ASSERT_EQ(::truncate(d.c_str(), 8 + 16 + 5), 0); },
         {}, "ends in the middle of an entry"},
        {"a .pag cut short", [](const std::string&, const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 60), 0); },
         {}, "lies outside the file"},
        {"a flipped byte", [](const std::string&, const std::string& p) {
             // Opening with in and out together keeps the existing contents; out alone would empty
             // the file.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // The third byte from the end lies in the last job's record, so jobs 1 and 2 are
             // still read.
             f.seekp(-3, std::ios::end);
             f.put('X');
         },
         {1, 2}, "does not check"},
        {"not a queue file", [](const std::string& d, const std::string&) { std::ofstream(d) << "hello there, world"; },
         {}, "is not a job queue file"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh queue; both files are removed at the end of the round so
        // damage does not carry over.
        write(3);
        c.damage(name_ + ".dir", name_ + ".pag");
        std::string error;
        EXPECT_EQ(scan(error), c.read) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        ::unlink((name_ + ".dir").c_str());
        ::unlink((name_ + ".pag").c_str());
    }
}

}  // namespace
