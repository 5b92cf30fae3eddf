/*
 * Checks the debug flag constants, the tables that name them, the parser that turns names into a
 * mask, and the process-wide word of enabled flags. The name and value tables are walked together
 * and compared with a list written out by hand, so a changed mask or a missing name shows up.
 * Tests that change the enabled word use a fixture that resets it afterwards, because the word
 * outlives a single test. The last test covers the stored command name and how long a pointer to
 * it stays readable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log/Debug.h"
#include "util/QwString.h"

namespace {

// Every debug flag name of the system with its mask, written out here on its
// own so the library's tables are checked against an independent list.
const std::vector<std::pair<std::string, std::uint64_t>> kExpected = {
    {"D_ALWAYS", 0x1},
    {"D_NOHEADER", 0x2},
    {"D_TERMLOG", 0x4},
    {"D_DAEMON", 0x8},
    {"D_THREAD", 0x10},
    {"D_LOCKING", 0x20},
    {"D_STREAM", 0x40},
    {"D_NLS", 0x80},
    {"D_SYSCALLS", 0x100},
    {"D_CKPT", 0x200},
    {"D_XDR", 0x400},
    {"D_SDO", 0x400},
    {"D_MALLOC", 0x800},
    {"D_LOAD", 0x1000},
    {"D_EXPR", 0x2000},
    {"D_PROC", 0x4000},
    {"D_JOB", 0x8000},
    {"D_MACHINE", 0x10000},
    {"D_FULLDEBUG", 0x20000},
    {"D_FILES", 0x40000},
    {"D_STANZAS", 0x80000},
    {"D_NEGOTIATE", 0x100000},
    {"D_SCHEDD", 0x100000},
    {"D_STARTD", 0x100000},
    {"D_GUI_DEBUG", 0x100000},
    {"D_STARTER", 0x100000},
    {"D_HIERARCHICAL", 0x200000},
    {"D_DEVELOPMENT", 0x400000},
    {"D_SWITCH", 0x800000},
    {"D_SPOOL", 0x1000000},
    {"D_ADAPTER", 0x2000000},
    {"D_QUEUE", 0x4000000},
    {"D_KERNEL", 0x8000000},
    {"D_AFS", 0x10000000},
    {"D_ACCOUNT", 0x20000000},
    {"D_DCE", 0x40000000},
    {"D_SECURITY", 0x40000000},
    {"D_SEVERE", 0x80000000},
    {"D_RESERVATION", 0x100000000},
    {"D_REFCOUNT", 0x200000000},
    {"D_RESOURCE", 0x400000000},
    {"D_MUSTER", 0x800000000},
    {"D_PCRED", 0x1000000000},
    {"D_FAIRSHARE", 0x2000000000},
    {"D_LXCPUAFNT", 0x4000000000},
    {"D_ACCOUNT_DETAIL", 0x8000000000},
    {"D_VEXMESH", 0x10000000000},
    {"D_PERF", 0x20000000000},
    {"D_PERF_DETAIL", 0x40000000000},
    {"D_SANDBOX", 0x2000000000000000},
    {"D_RESERVED1", 0x4000000000000000},
    {"D_RESERVED2", 0x8000000000000000},
};

// Fixture for tests that change the enabled flags. TearDown runs even after a failed assertion, so
// later tests start with D_ALWAYS alone.
class FlagWord : public ::testing::Test {
protected:
    void TearDown() override { set_dprintf_flags(D_ALWAYS); }
};

}  // namespace

TEST(DebugFlags, ConstantsAndSharedBits) {
    // Five names share one bit, so enabling D_SCHEDD also selects D_NEGOTIATE messages. Being
    // static_asserts, these checks stop the build instead of failing at run time.
    static_assert(D_NEGOTIATE == 0x100000 && D_SCHEDD == D_NEGOTIATE && D_STARTD == D_NEGOTIATE &&
                  D_GUI_DEBUG == D_NEGOTIATE && D_STARTER == D_NEGOTIATE);
    static_assert(D_XDR == D_SDO && D_DCE == D_SECURITY);
    static_assert(D_RESERVED2 == 0x8000000000000000ull && D_REFCOUNT == 0x200000000ull);
    // The 64-bit masks travel as two 32-bit words, low word first.
    EXPECT_EQ(static_cast<std::uint32_t>(D_RESERVATION), 0u);
    // D_RESERVATION is 0x100000000, the first bit above the low word, so the low word is 0 and the
    // high word 1.
    EXPECT_EQ(static_cast<std::uint32_t>(D_RESERVATION >> 32), 1u);
}

TEST(DebugFlags, NameAndValueTablesAreParallelAndComplete) {
    std::vector<std::pair<std::string, std::uint64_t>> table;
    int i = 0;
    // A null name ends the table. The index is declared outside the loop because the next check
    // needs the place where it stopped.
    for (; DebugFlagNames[i]; ++i) table.emplace_back(DebugFlagNames[i], DebugFlagValues[i]);
    EXPECT_EQ(DebugFlagValues[i], 0u) << "value table must end where the name table does";

    std::set<std::string> seen;
    // insert reports false in second for a name already seen. Only names must be unique; masks may
    // repeat, as 0x400 does for D_XDR and D_SDO.
    for (const auto& entry : table) EXPECT_TRUE(seen.insert(entry.first).second) << entry.first;

    // Same pairs, whatever their order.
    auto sorted = [](auto v) { std::sort(v.begin(), v.end()); return v; };
    // sorted takes its argument by value, so kExpected stays untouched. Pairs compare by name and
    // then mask, which catches a missing, extra or wrong entry.
    EXPECT_EQ(sorted(table), sorted(kExpected));
}

// Names match in either case, with or without D_, and may be parted by blanks, tabs, newlines,
// commas or bars. An unknown name adds no bit and does not stop the parsing: the fifth row still
// gives 0x100001 and reports its two unknown names in order, joined by a blank. A bare "D_" counts
// as unknown.
TEST(DebugFlags, ParseNames) {
    struct Case {
        const char* text;
        std::uint64_t mask;
        const char* unknown;
    } cases[] = {
        {"D_LOCKING D_FULLDEBUG", D_LOCKING | D_FULLDEBUG, ""},
        {"locking  fulldebug", D_LOCKING | D_FULLDEBUG, ""},
        {"d_Refcount,D_MACHINE|queue", D_REFCOUNT | D_MACHINE | D_QUEUE, ""},
        {"  D_RESERVED2\tD_SANDBOX\n", D_RESERVED2 | D_SANDBOX, ""},
        {"D_SCHEDD D_BOGUS nonsense D_ALWAYS", D_SCHEDD | D_ALWAYS, "D_BOGUS nonsense"},
        {"D_", 0, "D_"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each row's report starts out empty.
        string unknown;
        EXPECT_EQ(dprintf_parse_flags(c.text, &unknown), c.mask) << c.text;
        EXPECT_STREQ(unknown.chars(), c.unknown) << c.text;
    }
    EXPECT_EQ(dprintf_parse_flags("D_JOB nonsense"), D_JOB);  // no report asked for
    // A null text gives an empty mask, just as an empty one does.
    EXPECT_EQ(dprintf_parse_flags(nullptr), 0u);
}

TEST_F(FlagWord, AlwaysKeepsDAlwaysAndSelectsByAnyBit) {
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));
    set_dprintf_flags(0);
    // Storing 0 still reads back as 1, since D_ALWAYS is kept in the word.
    EXPECT_EQ(dprintf_flags(), D_ALWAYS);
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));

    set_dprintf_flags(D_LOCKING | D_RESERVED2);
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));
    EXPECT_TRUE(dprintf_flag_is_set(D_MACHINE | D_RESERVED2));  // any bit of the mask
    EXPECT_FALSE(dprintf_flag_is_set(D_MACHINE | D_REFCOUNT));
    // Formatting bits do not hold a line back either: D_ALWAYS in the mask is enough to select it.
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS | D_NOHEADER | D_NLS));
}

TEST_F(FlagWord, FormattingBitsNeverSelectALine) {
    // A program that happens to enable D_NOHEADER or D_NLS must not start
    // printing every message that carries them.
    set_dprintf_flags(D_NOHEADER | D_NLS);
    // Mask and enabled word share 0x82, but those two bits are left out of the decision and
    // D_DAEMON is not enabled.
    EXPECT_FALSE(dprintf_flag_is_set(D_NOHEADER | D_NLS | D_DAEMON));
}

TEST(DebugCommand, SetAndRead) {
    set_dprintf_command("qwrt_cm");
    EXPECT_STREQ(dprintf_command(), "qwrt_cm");
    // Holds the pointer itself, not a copy, so the last check reads the storage of the earlier
    // name after it was replaced. Setting a new name must therefore neither overwrite nor free the
    // old one.
    const char* first = dprintf_command();
    set_dprintf_command("other");
    EXPECT_STREQ(dprintf_command(), "other");
    EXPECT_STREQ(first, "qwrt_cm");  // a name handed out earlier stays readable
}
