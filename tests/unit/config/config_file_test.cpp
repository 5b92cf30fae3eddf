// The reader of the configuration file: lines, comments, continuations,
// case-blind keywords, later assignments, refused values and syntax errors.

#include <sys/stat.h>

#include <chrono>

#include "config_test_util.h"

namespace {

// Adds nothing to ConfigTest but a suite name. Each test gets its own fixture object, and with it
// a fresh scratch directory and a reset configuration.
class ConfigFileTest : public ConfigTest {};

TEST_F(ConfigFileTest, ReadsAssignmentsWithCommentsContinuationsAndCaseBlindKeywords) {
    LogCapture log;
    // The comment after D_LOCKING's backslash ends that value, so SYSPRIO on the next line is an
    // assignment of its own and not more debug flags.
    ASSERT_EQ(read("# the cluster\n"
                   "\n"
                   "CENTRAL_MANAGER_LIST = cm1 \\\n"
                   "      cm2   # the second takes over\n"
                   "negotiator_stream_port = 9700\n"
                   "NEGOTIATOR_DEBUG = D_LOCKING \\\n"
                   "# a comment ends a continued line\n"
                   "SYSPRIO = 0 - (QDate)#not a comment without a blank before it\n"
                   "LOG = /qw/log\n"
                   "MAX_TOP_DOGS = 3\n"
                   "MAX_TOP_DOGS = 5\n"
                   "PREEMPT_CLASS[small] = ALL:VC { large }\n"
                   "START_CLASS[small] = allclasses(4) !medium\n"),
              1)
        << log.text();
    QwCluster* c = QwConfig::this_cluster;
    ASSERT_NE(c, nullptr);
    // The continued line is joined into one list, and its trailing comment is dropped because a
    // blank stands before the #. The first name in the list is the central manager.
    EXPECT_EQ(join(c->central_manager_list), "cm1 cm2");
    EXPECT_EQ(text_of(c->central_manager()), "cm1");
    EXPECT_EQ(c->negotiator_stream_port, 9700);
    EXPECT_EQ(c->negotiator_debug, D_LOCKING);
    EXPECT_EQ(text_of(c->sysprio), "0 - (QDate)#not a comment without a blank before it");
    EXPECT_EQ(c->max_top_dogs, 5) << "the later assignment wins";
    // The path is built from the LOG directory and the daemon's own file name, with no keyword of
    // its own set here.
    EXPECT_EQ(text_of(c->negotiator_log_file()), "/qw/log/NegotiatorLog");

    // ALL:VC { large } splits into a type, a method and the class names in braces. The rule is
    // filed under the class in the keyword's brackets, so looking up large finds nothing.
    const PreemptClassRule* preempt = c->getPreemptclass("small");
    ASSERT_NE(preempt, nullptr);
    EXPECT_EQ(text_of(preempt->names[0]), "large");
    EXPECT_EQ(preempt->types[0], PREEMPT_ALL);
    EXPECT_EQ(preempt->methods[0], PREEMPT_VACATE);
    EXPECT_EQ(c->getPreemptclass("large"), nullptr);
    // In allclasses(4) the number becomes the count, and the name behind the exclamation mark goes
    // to the excluded list without the mark.
    const StartClassRule* start = c->getCMStartclass("small");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->counts[0], 4);
    EXPECT_EQ(text_of(start->excluded[0]), "medium");

    // Untouched keywords have their defaults.
    EXPECT_EQ(c->negotiator_collector_port, 9612);
    EXPECT_EQ(c->startd_stream_port, 9611);
    EXPECT_EQ(c->startd_dgram_port, 9615);
    EXPECT_EQ(c->Sched_Type, SCHEDULER_HOLD_AND_DEFER);
    EXPECT_EQ(c->polls_per_update, 24);
    EXPECT_TRUE(c->machprio.empty()) << "no MACHPRIO given: none, the central manager supplies its own";
    EXPECT_EQ(c->isCurrent(), 1);
}

TEST_F(ConfigFileTest, UnknownKeywordIsLoggedAndSkipped) {
    LogCapture log;
    // An unknown keyword is no syntax error: the read still returns 1 and the assignment before it
    // takes effect.
    ASSERT_EQ(read("MAX_TOP_DOGS = 2\nNO_SUCH_KEYWORD = 1\n"), 1);
    const std::string file = dir.path() + "/Qwrt_config";
    EXPECT_TRUE(log.contains(file + ", line 2: unknown keyword NO_SUCH_KEYWORD is ignored.")) << log.text();
    EXPECT_EQ(QwConfig::this_cluster->max_top_dogs, 2);
}

TEST_F(ConfigFileTest, RefusedValueKeepsTheValueInForceWithFileLineKeywordAndValue) {
    LogCapture log;
    ASSERT_EQ(read("POLLS_PER_UPDATE = many\n"
                   "MAX_TOP_DOGS = 4\n"
                   "MAX_TOP_DOGS = -3\n"
                   "ADMIN_FILE = relative/admin\n"
                   "STARTD_STREAM_PORT = 7000\n"
                   "STARTD_STREAM_PORT =\n"),
              1)
        << log.text();
    const std::string file = dir.path() + "/Qwrt_config";
    EXPECT_TRUE(log.contains(file + ", line 1: the value \"many\" of POLLS_PER_UPDATE is not valid")) << log.text();
    EXPECT_TRUE(log.contains("the default \"24\" is kept")) << log.text();
    EXPECT_TRUE(log.contains(file + ", line 3: the value \"-3\" of MAX_TOP_DOGS is not valid")) << log.text();
    EXPECT_TRUE(log.contains("the earlier value \"4\" is kept")) << log.text();
    EXPECT_TRUE(log.contains(file + ", line 4: the value \"relative/admin\" of ADMIN_FILE is not valid")) << log.text();

    QwCluster* c = QwConfig::this_cluster;
    EXPECT_EQ(c->polls_per_update, 24);
    EXPECT_EQ(c->max_top_dogs, 4);
    // The refused path leaves ADMIN_FILE empty, so the read goes on without an administration file
    // and still succeeds.
    EXPECT_TRUE(c->admin_file.empty());
    // The empty assignment does not keep the earlier 7000; it puts the port back to 9611.
    EXPECT_EQ(c->startd_stream_port, 9611) << "an empty value stands for the default";
}

TEST_F(ConfigFileTest, SyntaxErrorNamesFileAndLineAndFailsTheWholeRead) {
    struct Case {
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"MAX_TOP_DOGS = 2\nJUST_A_WORD\n", 2},
        {"MAX-TOP-DOGS = 2\n", 1},
        {"# comment\n\nPREEMPT_CLASS = ALL { a }\n", 3},
        {"LOG[x] = /a\n", 1},
        {"START_CLASS[small = large(1)\n", 1},
        {"START_CLASS[a b] = large(1)\n", 1},
        {"= 5\n", 1},
        {"MAX_TOP_DOGS = 2 \\\n  3\nBROKEN\n", 3},
    };
    for (const Case& c : cases) {
        // SetUp runs once for the whole test, so each round clears the configuration itself before
        // it checks that nothing was installed.
        ConfigFile::reset();
        LogCapture log;
        EXPECT_EQ(read(c.text), 0) << c.text;
        const std::string where = dir.path() + "/Qwrt_config, line " + std::to_string(c.line) + ": syntax error";
        EXPECT_TRUE(log.contains(where)) << c.text << "\n" << log.text();
        EXPECT_TRUE(log.contains("The configuration was not read.")) << log.text();
        EXPECT_EQ(QwConfig::this_cluster, nullptr) << "nothing is installed: " << c.text;
    }
}

TEST_F(ConfigFileTest, MissingOrUnreadableFilesFailTheRead) {
    LogCapture log;
    EXPECT_EQ(ConfigFile::read((dir.path() + "/nowhere").c_str()), 0);
    EXPECT_TRUE(log.contains("Cannot open the configuration file " + dir.path() + "/nowhere")) << log.text();

    // Without clearing, the next check could match a message left by the read before.
    log.clear();
    EXPECT_EQ(ConfigFile::read(dir.path().c_str()), 0) << "a directory is not a configuration file";
    EXPECT_TRUE(log.contains("not a regular file")) << log.text();

    log.clear();
    // The configuration file itself is sound here; a missing administration file that it names is
    // enough to fail the whole read and leave no cluster record.
    EXPECT_EQ(read("ADMIN_FILE = " + dir.path() + "/no_admin\n"), 0);
    EXPECT_TRUE(log.contains("Cannot open the administration file " + dir.path() + "/no_admin")) << log.text();
    EXPECT_EQ(QwConfig::this_cluster, nullptr);
}

// The daemons' first look at their configuration file: whether it sets
// anything at all.  A path that is no file is left to the read, which
// refuses it; a FIFO with no writer does not hold the look up.
TEST_F(ConfigFileTest, TheFirstLookAtAFileTellsWhetherItSetsAnything) {
    // The look judges only whether something other than blanks and comments is present, not
    // whether it is valid: a bare x counts, while a line holding just a carriage return does not.
    // The last line needs no newline.
    const struct {
        const char* text;
        int sets;
    } cases[] = {
        {"", 0},
        {"\n   \n# a comment\n\t  # another\n", 0},
        {"# comment\nLOG = /tmp\n", 1},
        {"  SCHEDD_DEBUG = D_ALWAYS", 1},
        {"#x\n\r\n  x", 1},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("look", c.text);
        EXPECT_EQ(ConfigFile::sets_anything(path.c_str()), c.sets) << "\"" << c.text << "\"";
    }
    // Opening a FIFO for reading normally waits for a writer, and there is none here. ScratchDir
    // removes only files made through its write method, so the test has to unlink the FIFO itself
    // or the directory could not be removed.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConfigFile::sets_anything(fifo.c_str()), 1);
    EXPECT_EQ(ConfigFile::sets_anything(dir.path().c_str()), 1);
    EXPECT_EQ(ConfigFile::read(fifo.c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the FIFO held the read up";
    EXPECT_TRUE(log.contains("Cannot open the configuration file " + fifo + ": not a regular file")) << log.text();
    ::unlink(fifo.c_str());
}

TEST_F(ConfigFileTest, EachReadIsANewGenerationAndRemembersItsFiles) {
    // The counter is global to the process and other tests advance it too, so the test compares
    // with the value before its own read. Reading both files counts as one generation.
    const int32_t before = QwConfig::global_config_count.load();
    const std::string admin = "default: type = class\n";
    ASSERT_EQ(read("", &admin), 1);
    EXPECT_EQ(QwConfig::global_config_count.load(), before + 1);
    EXPECT_EQ(QwConfig::this_cluster->config_generation(), before + 1);
    EXPECT_EQ(text_of(ConfigFile::config_path()), dir.path() + "/Qwrt_config");
    EXPECT_EQ(text_of(ConfigFile::admin_path()), dir.path() + "/Qwrt_admin");
}

}  // namespace
