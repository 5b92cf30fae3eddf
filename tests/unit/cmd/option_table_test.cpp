// The option table: the walk over both styles of command line, the
// exclusions and refusals with their messages and exit codes.
#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/CmdLine.h"
#include "cmd/OptionTable.h"
#include "log/Printer.h"

namespace {

class Argv {
public:
    Argv(std::initializer_list<const char*> words) : texts_(words.begin(), words.end()) {
        texts_.insert(texts_.begin(), "prog");
        for (std::string& t : texts_) ptrs_.push_back(&t[0]);
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> ptrs_;
};

void usage(int code) {
    std::fprintf(stderr, "USAGE\n");
    if (code > 0) std::exit(code);
}

// Messages go to standard error, where the death tests read them.
void print_to_stderr() {
    MyName = "prog";
    static Printer* p = new Printer(new PrinterToStderr(), 1);
    Printer::setDefPrinter(p);
}

const Refusal kDashD{1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                     RefusalArgs::option_text, "-l or -s"};
const Refusal kNoHosts{14, 316, "%1$s: 2512-250 No hostlist was specified.\n"};
const Refusal kAfterUsers{14, 333, "%1$s: 2512-274 Not after %2$s.\n", RefusalArgs::earlier, nullptr,
                          RefusalEnd::exit};

std::vector<OptionRow> rows() {
    return {
        {'l', OptionArg::none, {{"rfw"}}},
        {'s'},
        {'w'},
        {'f', OptionArg::fields},
        {'r', OptionArg::fields},
        {'u', OptionArg::list},
        {'d', OptionArg::none, {{"b"}, {"ls", kDashD}}},
        {'b'},
        {'h', OptionArg::list, {}, kNoHosts},
        {'j', OptionArg::list, {{"u", kAfterUsers}}},
        {'o', OptionArg::value},
        {'t', OptionArg::signed_list},
        {'@', OptionArg::list, {{"u", kAfterUsers}}},
    };
}

// A hit as "letter:word,word".
std::string hit_text(const OptionHit& h) {
    std::string s(1, h.letter);
    s += ':';
    for (int i = 0; i < h.count; ++i) s += std::string(i ? "," : "") + h.list[i];
    return s;
}

// Every hit.
std::vector<std::string> walk(OptionStyle style, Argv a) {
    OptionTable table(rows(), &usage, style);
    std::vector<std::string> hits;
    table.walk(a.argc(), a.argv(), [&](OptionHit& h) { hits.push_back(hit_text(h)); });
    return hits;
}

using Hits = std::vector<std::string>;

// The rows of the getopt walk's tests; '?' takes what getopt refuses.
std::vector<OptionRow> getopt_rows() {
    return {{'s'}, {'w'}, {'o', OptionArg::value}, {'u', OptionArg::list}, {'?'}, {'@', OptionArg::list}};
}

// The getopt walk's hits, then "end:<index it answered>"; the
// walk stops after a hit of stop_at.
Hits walk_getopt(OptionStyle style, Argv a, char stop_at = 0) {
    ::optind = 0;  // getopt starts anew
    OptionTable table(getopt_rows(), &usage, style);
    table.getopt_complaints(false);
    Hits hits;
    const int end = table.walk(a.argc(), a.argv(), [&](OptionHit& h) {
        hits.push_back(hit_text(h));
        if (h.letter == stop_at) table.stop();
    });
    hits.push_back("end:" + std::to_string(end));
    return hits;
}

}  // namespace

TEST(OptionTable, GetoptWalkKeepsGetoptsRules) {
    struct Case {
        OptionStyle style;
        Argv args;
        char stop_at;
        Hits hits;
    };
    const Case cases[] = {
        // Words after no option move behind the options and come as one
        // '@'; a list takes the words up to the next that begins with '-'
        // or is empty; a value is the next word whatever it is.
        {OptionStyle::getopt, {"x", "-o", "-w", "-u", "a", "b", "-s", "y"}, 0,
         {"o:-w", "u:a,b", "s:", "@:x,y", "end:7"}},
        {OptionStyle::getopt, {"-u", "a", "", "b"}, 0, {"u:a", "@:,b", "end:3"}},
        {OptionStyle::getopt, {"-ova", "-s", "--", "-w"}, 0, {"o:va", "s:", "@:-w", "end:4"}},
        // In order: the options end at the first other word.
        {OptionStyle::getopt_in_order, {"-s", "x", "-w"}, 0, {"s:", "@:x,-w", "end:2"}},
        // An unknown letter and a value option without its value: '?'.
        {OptionStyle::getopt, {"-z", "-o"}, 0, {"?:", "?:", "end:3"}},
        // A stop ends the walk, the words after it untouched.
        {OptionStyle::getopt, {"-s", "-z", "x"}, 's', {"s:", "end:2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(walk_getopt(c.style, c.args, c.stop_at), c.hits);
}

TEST(OptionTableDeathTest, UnknownLettersGoToTheirHandlerBeforeTheUsage) {
    Argv a{"-s", "-z"};
    EXPECT_EXIT(
        {
            print_to_stderr();
            OptionTable table(rows(), &usage);
            table.on_unknown([](char c) { std::fprintf(stderr, "UNKNOWN %c\n", c); });
            table.walk(a.argc(), a.argv(), [](OptionHit&) {});
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^UNKNOWN z\nUSAGE\n$");
}

TEST(OptionTable, OptionStringFollowsTheRows) {
    OptionTable table(rows(), &usage);
    EXPECT_EQ(table.option_string(), "lswf!%r!%u^dbh^j^o:t#");
}

TEST(OptionTable, BundledWalkKeepsTheReadersRules) {
    // Bundled flags, a value in its own word and in the next one, lists up
    // to the next option, a signed first word, words after no option.
    EXPECT_EQ(walk(OptionStyle::bundled, {"h.1", "h.2", "-sw", "-ox", "-o", "y", "-u", "a", "b", "-t", "-2", "c"}),
              (Hits{"@:h.1,h.2", "s:", "w:", "o:x", "o:y", "u:a,b", "t:-2,c"}));
    EXPECT_EQ(walk(OptionStyle::bundled, {"-f", "%id", "%o", "h.1"}), (Hits{"f:%id,%o,h.1"}));
}

TEST(OptionTable, SeparateWalkTakesWholeWords) {
    // A value is the next word, whatever it is.
    EXPECT_EQ(walk(OptionStyle::separate, {"-s", "-o", "-l", "-h", "a", "b", "-t", "-2", "x", "-s", "h.1"}),
              (Hits{"s:", "o:-l", "h:a,b", "t:-2,x", "s:", "@:h.1"}));
    // A value option last on the line comes without its word.
    EXPECT_EQ(walk(OptionStyle::separate, {"-o"}), (Hits{"o:"}));
}

TEST(OptionTable, FirstGivenFollowsTheLettersOrder) {
    OptionTable table(rows(), &usage);
    Argv a{"-w", "-f", "%id"};
    table.walk(a.argc(), a.argv(), [](OptionHit&) {});
    EXPECT_EQ(table.first_given("rfw"), 'f');
    EXPECT_EQ(table.first_given("lsb"), 0);
    EXPECT_FALSE(table.given('@'));
    table.mark_given('@');
    EXPECT_TRUE(table.given('@'));
}

TEST(OptionTableDeathTest, RefusalsPrintTheirMessageAndEndWithOne) {
    struct Case {
        OptionStyle style;
        Argv args;
        const char* stderr_pattern;
        bool rest = true;  // false: the table has no '@' row
    };
    const Case cases[] = {
        // The first excluded letter in the row's order is the one named,
        // whatever order they were given in.
        {OptionStyle::bundled, {"-w", "-f", "%id", "-l"},
         "prog: 2512-038 The -l option and the -f option are not compatible.\nUSAGE\n"},
        // The exclusions are checked in the row's order.
        {OptionStyle::bundled, {"-b", "-s", "-d"},
         "prog: 2512-038 The -d option and the -b option are not compatible.\nUSAGE\n"},
        {OptionStyle::bundled, {"-s", "-d"},
         "prog: 2512-039 The -d option is not compatible with any of the following options: -l or -s.\nUSAGE\n"},
        {OptionStyle::bundled, {"-h"}, "prog: 2512-250 No hostlist was specified.\nUSAGE\n"},
        {OptionStyle::bundled, {"-h", "-s"}, "prog: 2512-250 No hostlist was specified.\nUSAGE\n"},
        // A refusal that ends without the usage.
        {OptionStyle::bundled, {"-u", "x", "-j", "h.1"}, "prog: 2512-274 Not after -u.\n$"},
        {OptionStyle::bundled, {"-u", "x", "-s", "h.1"}, "prog: 2512-274 Not after -u.\n$"},
        {OptionStyle::bundled, {"-z"}, "^USAGE\n$"},
        {OptionStyle::separate, {"-h"}, "prog: 2512-250 No hostlist was specified.\nUSAGE\n"},
        {OptionStyle::separate, {"-sw"}, "^USAGE\n$"},
        {OptionStyle::separate, {"-ox"}, "^USAGE\n$"},
        {OptionStyle::separate, {"-z", "-s"}, "^USAGE\n$"},
        {OptionStyle::getopt, {"-b", "-s", "-d"},
         "prog: 2512-038 The -d option and the -b option are not compatible.\nUSAGE\n"},
        {OptionStyle::getopt, {"-s", "-u", "x", "--", "h.1"}, "prog: 2512-274 Not after -u.\n$"},
        // Without a '?' row: getopt's own complaint, then the usage.
        {OptionStyle::getopt, {"-z"}, "invalid option -- 'z'\nUSAGE\n$"},
        // Words after the options without an '@' row.
        {OptionStyle::getopt, {"-s", "x"}, "^USAGE\n$", false},
    };
    for (const Case& c : cases) {
        Argv a = c.args;
        EXPECT_EXIT(
            {
                print_to_stderr();
                ::optind = 0;
                std::vector<OptionRow> r = rows();
                if (!c.rest) r.pop_back();
                OptionTable table(r, &usage, c.style);
                table.walk(a.argc(), a.argv(), [](OptionHit&) {});
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), c.stderr_pattern)
            << c.stderr_pattern;
    }
}

TEST(OptionTableDeathTest, UsageTextsAsAssembled) {
    static const CatalogText pieces[] = {{1, 42, " ["}, {1, 48, " -?"}, {1, 43, " ]"}};
    static const HelpRow help[] = {{{1, 62, " -?  Help."}}, {{1, 94, " -R"}}, {{42, 5, " list"}, true}};
    EXPECT_EXIT(
        {
            print_to_stderr();
            print_usage_pieces(pieces, 3);
            print_help_rows(help, 3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^Usage: prog \\[ -\\? \\]\n\nOptions:\n\n -\\?  Help.\n\n -R list\n$");
}
