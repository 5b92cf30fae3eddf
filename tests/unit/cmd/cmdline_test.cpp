// The command-line support: word collectors, identifier parsing and the
// step and job lists, the active central-manager file, the display records
// and the option reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/CmdLine.h"
#include "config/Keywords.h"

namespace {

// A null-terminated word list over the given texts (kept alive by the
// object).
class Words {
public:
    // The pointers are taken only once texts_ is complete, because they point into its strings. A
    // copy of the object would still point into the original's strings, so pass it by reference
    // and keep it alive while a cursor is in use.
    Words(std::initializer_list<const char*> words) : texts_(words.begin(), words.end()) {
        for (std::string& t : texts_) ptrs_.push_back(&t[0]);
        ptrs_.push_back(nullptr);
    }
    char** list() { return ptrs_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> ptrs_;
};

// A null array and an empty one both give an empty vector, so tests that care about the difference
// check the pointer themselves.
std::vector<std::string> texts(char** words) {
    std::vector<std::string> out;
    for (int i = 0; words && words[i]; ++i) out.push_back(words[i]);
    return out;
}

}  // namespace

TEST(CmdLine, CollectorsStopAtAnOptionAndNormaliseHosts) {
    Words w{"NodeA", "nodeb", "-h", "x"};
    // A collector moves the cursor it is given, so each of the two calls gets its own over the
    // same words.
    char** cursor = w.list();
    char** typed_cursor = w.list();
    int n = -1;
    // GetHosts2 returns the names in lower case; GetHosts with 0 leaves "NodeA" as typed.
    char** hosts = GetHosts2(&cursor, &n);
    char** typed = GetHosts(&typed_cursor, 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(texts(hosts), (std::vector<std::string>{"nodea", "nodeb"}));
    EXPECT_EQ(texts(typed), (std::vector<std::string>{"NodeA", "nodeb"}));
    EXPECT_STREQ(*cursor, "-h");
    // On the option word: an empty array, the cursor stays.
    char** empty = GetStrings2(&cursor, &n);
    // An empty array and null mean different things: here words remain but the next is an option,
    // while null below means the list has run out.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(*cursor, "-h");
    // At the end of the list: null.
    Words none{};
    char** end = none.list();
    EXPECT_EQ(GetStrings(&end), nullptr);
    free_words(hosts);
    free_words(typed);
    free_words(empty);
}

TEST(CmdLine, WordArraysGrowAndStayTerminated) {
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) many.push_back("w" + std::to_string(i));
    std::vector<char*> ptrs;
    // Pointers are taken after the last push_back, since growing the vector may move the strings.
    for (std::string& s : many) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
    char** cursor = ptrs.data();
    int n = 0;
    char** words = GetStrings2(&cursor, &n);
    ASSERT_EQ(n, 200);
    EXPECT_STREQ(words[199], "w199");
    // With 200 words the terminator sits at index 200, past the words that n counts.
    EXPECT_EQ(words[200], nullptr);
    free_words(words);
}

TEST(CmdLine, IdentifiersAndTheirLists) {
    // An identifier without a host part takes this global name, so "12" becomes job 12 on "here".
    OfficialHostname = "here";
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int job, step;
    };
    // Trailing numbers are read as job and step and everything before them is the host, dots
    // included. One number alone is the job, with step -1; text that does not end in a number is
    // refused.
    const Case cases[] = {
        {"node1.example.com.12.3", true, "node1.example.com", 12, 3},
        {"node1.12", true, "node1", 12, -1},
        {"a.1.0", true, "a", 1, 0},
        {"12", true, "here", 12, -1},
        {"12.4", true, "here", 12, 4},
        {"node1", false, nullptr, 0, 0},
        {"node1.x", false, nullptr, 0, 0},
        {"", false, nullptr, 0, 0},
        {".5", false, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // The converter takes a writable char*, so it gets a copy instead of the literal.
        std::string t = c.text;
        PROC_ID* id = ConvertToProcId(&t[0]);
        ASSERT_EQ(id != nullptr, c.ok) << c.text;
        if (!id) continue;
        EXPECT_STREQ(id->host, c.host) << c.text;
        EXPECT_EQ(id->job, c.job) << c.text;
        EXPECT_EQ(id->step, c.step) << c.text;
    }

    // GetProcs converts every word, GetProcs2 stops at an option.
    Words w{"a.1.0", "-x"};
    char** cursor = w.list();
    PROC_ID* ids = nullptr;
    // The option word cannot be converted, so the call fails as a whole and hands back no array,
    // even though "a.1.0" was good and the cursor has moved past it.
    EXPECT_EQ(GetProcs(&cursor, &ids), 0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_STREQ(*cursor, "-x");
    // Starts again from the first word for the variant that stops at an option and succeeds with
    // one identifier.
    cursor = w.list();
    int n = 0;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &n), 1);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(*cursor, "-x");
    free_procs(ids);

    // Whole jobs go to the job list, steps to the step list; records that
    // form no identifier are left out.
    std::string h = "h";
    std::string long_host(256, 'x');
    std::string host255(255, 'y');
    // Fields are job, step, host. Step -1 means the whole job, -2 is no step, and a host of 255
    // characters is kept where 256 is not. The null host of job 8 does not end the list, as job 9
    // after it is still read; the all-zero record does.
    PROC_ID recs[] = {{5, 0, &h[0]},          {5, -1, &h[0]},  {6, -2, &h[0]},         {-1, 0, &h[0]},
                      {7, 0, &long_host[0]}, {8, 1, nullptr}, {9, 0, &host255[0]}, {0, 0, nullptr}};
    char** steps = nullptr;
    char** jobs = nullptr;
    int sc = -1, jc = -1;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, recs, &sc, &jc), 1);
    EXPECT_EQ(texts(steps), (std::vector<std::string>{"h.5.0", host255 + ".9.0"}));
    EXPECT_EQ(texts(jobs), (std::vector<std::string>{"h.5"}));
    EXPECT_EQ(sc, 2);
    EXPECT_EQ(jc, 1);
    free_words(steps);
    free_words(jobs);
    PROC_ID empty[] = {{0, 0, nullptr}};
    // Both pointers still hold the arrays just freed; with nothing to list the call returns 0 and
    // sets them to null.
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, empty), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
}

// A reservation identifier "[host.]rid[.r]" in its full form host.rid.r;
// a list is completed word by word up to the first that does not complete.
TEST(CmdLine, ReservationIdentifiersAreCompleted) {
    OfficialHostname = "here.example.com";
    struct Case {
        const char* text;
        const char* full;  // null: refused
    };
    // The last number is the reservation and the text before it the host, which is why 127.0.0.1.7
    // is number 7 on host 127.0.0.1. Numbers run from 1 to 2147483647 and lose leading zeros.
    const Case cases[] = {
        {"5", "here.example.com.5.r"},
        {"5.r", "here.example.com.5.r"},
        {"node1.5", "node1.5.r"},
        {"node1.5.r", "node1.5.r"},
        {"node1.example.com.12.r", "node1.example.com.12.r"},
        {"node1.example.com.12", "node1.example.com.12.r"},
        {"127.0.0.1.7", "127.0.0.1.7.r"},
        {"node1.007", "node1.7.r"},
        {"node1.2147483647.r", "node1.2147483647.r"},
        {"node1.2147483648.r", nullptr},
        {"node1.0.r", nullptr},
        {"0", nullptr},
        {"all", nullptr},
        {"node1", nullptr},
        {"node1.r", nullptr},
        {"node1.x.r", nullptr},
        {"node1.5.r.r", nullptr},
        {"node1.-5", nullptr},
        {"node1..5", nullptr},
        {".5", nullptr},
        {".r", nullptr},
        {"r", nullptr},
        {"", nullptr},
        {"no de.5", nullptr},
    };
    for (const Case& c : cases) {
        string id(c.text);
        const int rc = formFullRid(id);
        EXPECT_EQ(rc, c.full ? 0 : -1) << c.text;
        // A refused identifier must keep its text exactly, so the expected value is then the input
        // itself.
        EXPECT_STREQ(id.chars(), c.full ? c.full : c.text) << c.text;
    }
    // No local host name: a bare number does not complete.
    OfficialHostname = "";
    string bare("5");
    EXPECT_EQ(formFullRid(bare), -1);
    // Restored because the lists below begin with the bare number 3.
    OfficialHostname = "here";

    Words good{"3", "node1.4", "node1.5.r"};
    char** cursor = good.list();
    // Completion rewrites the entries of the array in place, so it works on collected words that
    // free_words can release, not on the pointers into good.
    char** words = GetStrings(&cursor);
    ASSERT_EQ(formFullRids(words), 0);
    EXPECT_STREQ(words[0], "here.3.r");
    EXPECT_STREQ(words[1], "node1.4.r");
    EXPECT_STREQ(words[2], "node1.5.r");
    EXPECT_EQ(words[3], nullptr);
    free_words(words);
    Words bad{"3", "x", "4"};
    cursor = bad.list();
    words = GetStrings(&cursor);
    EXPECT_EQ(formFullRids(words), -1);
    // There is no rollback: the word before the failure stays completed, and the failing word and
    // those after it are untouched.
    EXPECT_STREQ(words[0], "here.3.r");
    EXPECT_STREQ(words[1], "x");
    EXPECT_STREQ(words[2], "4");
    free_words(words);
}

TEST(CmdLine, CharacterCheckStopsAtTheFirstRefusal) {
    Words ok{"qwq", "-u", "alice"};
    EXPECT_EQ(NLS_CommandLineCheck(3, ok.list(), "qwq"), 0);
    // The last two bytes are the UTF-8 form of an accented letter, outside 7-bit ASCII.
    Words bad{"qwq", "caf\xc3\xa9"};
    EXPECT_NE(NLS_CommandLineCheck(2, bad.list(), "qwq"), 0);
}

TEST(CmdLine, ClusterListKeepsFirstAppearances) {
    Words w{" c1 ", "c1", "all", "ALL", "c2"};
    char** cursor = w.list();
    SimpleVector<string> clusters(0, 5);
    GetClusters(&cursor, nullptr, clusters);
    // Blanks are trimmed before comparing, so " c1 " and "c1" are one entry. Without a cluster to
    // expand, "all" in any case is kept as the single word "ALL".
    ASSERT_EQ(clusters.size(), 3);
    EXPECT_STREQ(clusters[0].chars(), "c1");
    EXPECT_STREQ(clusters[1].chars(), "ALL");
    EXPECT_STREQ(clusters[2].chars(), "c2");
}

// With a multicluster, "all" stands for its own name and its other
// clusters, each once.
TEST(CmdLine, ClusterListAllIsTheMulticluster) {
    QwCluster cl;
    cl.cluster_name = "c0";
    cl.multicluster_list.insert(string("c1@h1:9605"));
    cl.multicluster_list.insert(string("c3@h3:9605"));
    Words w{" c1 ", "all", "c2"};
    char** cursor = w.list();
    SimpleVector<string> clusters(0, 5);
    GetClusters(&cursor, &cl, clusters);
    // "all" adds the own name c0 first and then c3; c1 is not repeated as it was already listed.
    // The part of a multicluster entry from "@" on is dropped.
    ASSERT_EQ(clusters.size(), 4);
    EXPECT_STREQ(clusters[0].chars(), "c1");
    EXPECT_STREQ(clusters[1].chars(), "c0");
    EXPECT_STREQ(clusters[2].chars(), "c3");
    EXPECT_STREQ(clusters[3].chars(), "c2");
}

TEST(CmdLine, ActiveCentralManagerFile) {
    // mkdtemp writes the final name into its argument, so this must be an array and not a literal.
    char dir_template[] = "/tmp/qw_cmfile.XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string path = dir + "/Qwrt_CM";
    // Binary mode keeps zero bytes and newlines as given, and the temporary stream is closed at
    // the end of the statement, before the file is read.
    auto write = [&](const std::string& content) { std::ofstream(path, std::ios::binary) << content; };
    struct Case {
        std::string content;
        std::string expected;
    };
    // At most 256 bytes are returned, a trailing newline is kept, and an empty file gives an empty
    // string, not null. The explicit length 5 is needed to get the zero byte into the content.
    const Case cases[] = {
        {"cm1.example.com", "cm1.example.com"},
        {"cm1\n", "cm1\n"},
        {"", ""},
        {std::string("ab\0cd", 5), "ab"},
        {std::string(300, 'z'), std::string(256, 'z')},
    };
    for (const Case& c : cases) {
        write(c.content);
        // umask can only be read by setting it, so a known mask goes in first; the second call
        // puts the old one back and returns what ReadCmRec left.
        const mode_t before = ::umask(077);
        char* got = ReadCmRec(dir.c_str());
        EXPECT_EQ(::umask(before), 077);  // the mask is the caller's again
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.expected);
        std::free(got);
    }
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    ::unlink(path.c_str());
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    // Too long for a path, so no file can be opened.
    EXPECT_EQ(OpenCmFile(std::string(5000, 'd').c_str(), "rb"), nullptr);
    ::rmdir(dir.c_str());
}

TEST(CmdLine, DisplayRecords) {
    DISPLAY_RECORD r;
    set_disp_rec(&r, "Id", 14, 752, -11);
    resize_disp_rec(&r, "abc");
    EXPECT_EQ(r.width, -11);
    resize_disp_rec(&r, "123456789012345");
    // Resizing only widens and keeps the sign: 15 characters turn -11 into -15, while "abc" left
    // it alone.
    EXPECT_EQ(r.width, -15);
    set_disp_rec(&r, "Id", 14, 752, 0);
    resize_disp_rec(&r, "abc");
    EXPECT_EQ(r.width, 3);
    set_disp_rec(&r, "Id", 14, 752, 2);
    // The integer form takes a width and not a text: the size of -6 counts, and the positive sign
    // of the record stays.
    resize_disp_rec(&r, -6);
    EXPECT_EQ(r.width, 6);

    struct Cell {
        int width;
        int right;
        const char* expected;
    };
    // A positive width cuts longer text. A negative one is a minimum that pads but never cuts, on
    // the left when right is set. Zero prints the text as it is.
    const Cell cells[] = {{4, 0, "abcd"}, {-4, 0, "abcdef"}, {-8, 0, "abcdef  "}, {-8, 1, "  abcdef"}, {0, 0, "abcdef"}};
    for (const Cell& c : cells) {
        // Starts with other text to show that the output is replaced, not appended to.
        string out("old");
        set_disp_rec(&r, "x", 1, 1, c.width);
        print_with_width(out, &r, "abcdef", c.right);
        EXPECT_STREQ(out.chars(), c.expected) << c.width;
    }
    // A separator has at least one character, even for width 0.
    for (int w : {0, 1, -1}) {
        string out;
        set_disp_rec(&r, "x", 1, 1, w);
        print_separator(out, &r, "-");
        EXPECT_STREQ(out.chars(), "-");
    }
    string out;
    set_disp_rec(&r, "x", 1, 1, -6);
    print_separator(out, &r, "-");
    EXPECT_STREQ(out.chars(), "------");
}

TEST(CmdLine, Clamps) {
    // Values too low are raised to a floor that differs by function, and the 5000 is lowered to
    // its maximum.
    EXPECT_EQ(x_imax(-50, 100), -10);
    EXPECT_EQ(z_imax(-3, 999), -1);
    EXPECT_EQ(p_imax(5000, 999), 999);
    EXPECT_EQ(p_dmax(-0.5, 99.0), 0);
    EXPECT_EQ(get_rc(), 0);
}

TEST(CmdLine, OptionReader) {
    Words w{"qwq", "-lW", "-u", "alice", "bob", "-X", "c1", "host.1", "-o", "val", "-z"};
    SimpleVector<string> words(0, 5);
    // In the option string a plain letter is a flag, ":" takes one value and "^" takes words up to
    // the next option.
    QwGetOpt opt(11, w.list(), "lWu^X^o:", ' ', words);
    ASSERT_EQ(opt.check_valid_optlist(), 0);
    std::vector<std::string> seen;
    char c = 0;
    // An option missing from the string does not end the loop: next still returns its letter and
    // unknown() marks it, as with "z ?".
    while (opt.next(&c) != -1) {
        std::string item(1, c);
        char** list = opt.list();
        for (int i = 0; list && list[i]; ++i) item += std::string(" ") + list[i];
        // The list belongs to the caller once fetched, so it is released for every option.
        QwGetOpt::freelist(&list);
        if (opt.unknown()) item += " ?";
        seen.push_back(item);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"l", "W", "u alice bob", "X c1 host.1", "o val", "z ?"}));

    // A "#" list takes its first word even when it begins with "-" (a
    // signed number, names to remove); its later words stop at an option,
    // and a "^" list never takes such a word.
    Words s{"qwchres", "-t", "-30", "-h", "-", "n1", "n2", "-d", "+15", "-U", "-alice", "-q", "-G", "-x"};
    SimpleVector<string> signed_words(0, 5);
    QwGetOpt signed_opt(14, s.list(), "qt#d#h#U#G^", ' ', signed_words);
    seen.clear();
    while (signed_opt.next(&c) != -1) {
        std::string item(1, c);
        char** list = signed_opt.list();
        for (int i = 0; list && list[i]; ++i) item += std::string(" ") + list[i];
        QwGetOpt::freelist(&list);
        if (signed_opt.unknown()) item += " ?";
        seen.push_back(item);
    }
    // "-30" and "-alice" are taken as values, but "-x" after the "^" option G is not, so G has no
    // words and x is reported as unknown.
    EXPECT_EQ(seen, (std::vector<std::string>{"t -30", "h - n1 n2", "d +15", "U -alice", "q", "G", "x ?"}));
}
