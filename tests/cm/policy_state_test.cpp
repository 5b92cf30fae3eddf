// The policies take the state they work on as it is passed in (a
// scheduler's state, a parameter), never through the process-wide
// cmState::thecm, nor ask a process-wide question of it: the scheduler type
// (active_scheduler_type(), a free backfill_active()) or an installed port
// (start_coordinator(), machine_events()) comes from the state given; below
// the daemon nothing asks for a process-wide start graph or walk cache
// either, and nothing in the central manager for a process's records'
// environment.  No include root or link tells a use of it from a use
// of the state passed in, so this reads the sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

const char* const kPolicyFolders[] = {"sched", "machines", "reservation", "torus", "fairshare"};

// The uses of a pattern in the sources of the folders under root, by
// file: a use is a match outside a comment or a text.
template <class Folders>
std::map<std::string, int> uses_in(const fs::path& root, const Folders& folders, const std::regex& use) {
    static const std::regex quoted(R"("(\\.|[^"\\])*")");
    std::map<std::string, int> found;
    for (const char* folder : folders) {
        const fs::path dir = root / folder;
        if (!fs::is_directory(dir)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            std::ifstream in(e.path());
            std::string line;
            while (std::getline(in, line)) {
                const size_t comment = line.find("//");
                if (comment != std::string::npos) line.erase(comment);
                line = std::regex_replace(line, quoted, "\"\"");
                const auto n = std::distance(std::sregex_iterator(line.begin(), line.end(), use), std::sregex_iterator());
                if (n > 0) found[fs::relative(e.path(), root).string()] += static_cast<int>(n);
            }
        }
    }
    return found;
}

// The uses of the process-wide state in the policies' sources.
std::map<std::string, int> global_state_uses(const fs::path& root) {
    static const std::regex use(
        R"(\bcmState\s*::\s*thecm\b|(^|[^.>:\w])(active_scheduler_type|backfill_active|start_coordinator|machine_events)\s*\()");
    return uses_in(root, kPolicyFolders, use);
}

// Each state has its own records' environment, machine index and start
// graph: nothing in the central manager, the daemon's core and its request
// handlers included, asks for a process's environment (only tests and
// benchmarks keep one), and nothing below the daemon for a process-wide
// graph or walk cache, nor keeps the environment's reservation count or
// floating resources in a static.
const char* const kAllFolders[] = {""};
const char* const kBelowTheDaemon[] = {"model", "state", "sched", "machines", "reservation", "torus", "fairshare",
                                       "nodes", "schedd"};

std::map<std::string, int> process_wide_engine_uses(const fs::path& root) {
    static const std::regex env(R"((^|[^.>:\w])record_env\s*\(\s*\))");
    // A graph or walk cache of the process, and the counts and tables an
    // environment keeps kept in a static instead: the cluster's reservation
    // count (a static member, or any use of one through the reservation
    // class) and a floating-resource table made static or reached through a
    // free accessor that takes nothing (one at the line's start: a member's
    // is indented).
    static const std::regex singleton(
        R"(\b(JobStartPreemptCollection|KeptWalks)\s*::\s*(instance\s*\(|me\b)|\bbackfill_start_coordinator\s*\()"
        R"(|\bstatic\b[^;=(]*\bcur_total_reservations\b|\bcmReservation\s*::\s*cur_total_reservations\b)"
        R"(|\bstatic\s+(struct\s+)?FloatingTable\b(?!\s*::)|^FloatingTable\s*&\s*\w+\s*\(\s*(void\s*)?\))");
    std::map<std::string, int> found = uses_in(root, kAllFolders, env);
    for (const auto& [file, n] : uses_in(root, kBelowTheDaemon, singleton)) found[file] += n;
    return found;
}

// Every reading of the time in the central manager goes through cmclock
// (model/CmClock.h), which reads the clock of the state the calling thread
// works for before the process's: nothing else reads the timers' clock or
// the system's time of day itself, and a state's time is given to the state
// by whoever builds it, never installed for the process, but by the replay
// (whose process clock keeps every timer from running out).  A steady clock
// that times a wait is no reading of the time of day.
std::map<std::string, int> process_clock_uses(const fs::path& root) {
    static const std::regex reading(
        R"(\bTimer\s*::\s*(clock|thread_clock)\s*\(|(^|[^.>:\w])(gettimeofday|clock_gettime|ftime)\s*\()"
        R"(|(^|[^.>\w])(std\s*::\s*|::\s*)?time\s*\(\s*(nullptr|NULL|0|&\s*\w+)?\s*\))"
        R"(|\bsystem_clock\s*::\s*now\b)");
    static const std::regex install(R"(\bTimer\s*::\s*set_clock\s*\()");
    std::map<std::string, int> found = uses_in(root, kAllFolders, reading);
    found.erase("model/CmClock.h");
    for (const auto& [file, n] : uses_in(root, kAllFolders, install))
        if (file.rfind("replay/", 0) != 0) found[file] += n;
    return found;
}

// Each state finds its machines in its own index (RecordEnv::machines): no
// code of the central manager's below the daemon's own (core/, which
// builds the daemon's state on the process's index) looks a machine up, or
// walks the machines, through the process's index: Machine's static index
// functions (named through any machine class, or bare in a member of one),
// its lock and path, and MachineIndex::process().  A new environment starts
// with the process's index (RecordEnv's constructor: its builder installs
// another).
const char* const kBesideTheDaemon[] = {"model",   "state",  "sched",  "machines", "reservation", "torus",
                                        "fairshare", "nodes", "schedd", "requests", "replay"};

std::map<std::string, int> process_machine_index_uses(const fs::path& root) {
    static const std::regex use(
        R"(\b\w*Machine\s*::\s*(find_machine|do_find_machine|get_machine|for_each_by_name|MachineSync|machineNamePath)"
        R"(|add_aux_in_addr|remove_aux_in_addr|aux_in_addr_machine)\b)"
        R"(|(^|[^.>:\w])(find_machine|do_find_machine|get_machine|for_each_by_name)\s*\()"
        R"(|\bMachineIndex\s*::\s*process\s*\()");
    std::map<std::string, int> found = uses_in(root, kBesideTheDaemon, use);
    found.erase("model/RecordEnv.cpp");
    return found;
}

// The engine works under the configuration of its state, installed by
// whoever builds the state (RecordEnv::configuration): nothing in the
// engine's folders reads the process's cluster record, its stanza look-ups
// or the process's fair-share interval, nor asks for the process's
// configuration but the environment's default and cmconfig's fallback for
// a thread bound to no state.
const char* const kEngineFolders[] = {"model", "state", "sched", "machines", "reservation", "torus", "fairshare"};

std::map<std::string, int> process_config_uses(const fs::path& root) {
    static const std::regex use(
        R"(\bQwConfig\s*::\s*this_cluster\b|(^|[^\w])(find_stanza|get_stanza)\s*\()"
        R"(|\bFairShare\s*::\s*fair_share_interval\b|\bConfiguration\s*::\s*process\s*\()");
    std::map<std::string, int> found = uses_in(root, kEngineFolders, use);
    found.erase("model/RecordEnv.cpp");
    return found;
}

std::string listed(const std::map<std::string, int>& uses) {
    std::string out;
    for (const auto& [file, n] : uses) out += file + ": " + std::to_string(n) + "\n";
    return out;
}

class PlantedPolicies : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qw_policy_state.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }
    fs::path root_;
};

}  // namespace

TEST(PolicyState, NoPolicyReachesTheProcessWideState) {
    const fs::path root = QW_CM_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "sched")) << root;
    EXPECT_EQ(listed(global_state_uses(root)), "");
}

TEST(PolicyState, NothingBelowTheDaemonReachesAProcessWideEngineObject) {
    const fs::path root = QW_CM_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "model")) << root;
    EXPECT_EQ(listed(process_wide_engine_uses(root)), "");
}

TEST(PolicyState, NothingBelowTheDaemonFindsAMachineInTheProcesssIndex) {
    const fs::path root = QW_CM_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "requests")) << root;
    EXPECT_EQ(listed(process_machine_index_uses(root)), "");
}

TEST(PolicyState, TheEngineReadsTheTimeOnlyThroughTheStatesClock) {
    const fs::path root = QW_CM_SOURCE_DIR;
    ASSERT_TRUE(fs::is_regular_file(root / "model" / "CmClock.h")) << root;
    EXPECT_EQ(listed(process_clock_uses(root)), "");
}

TEST(PolicyState, TheEngineReadsTheConfigurationOnlyThroughItsState) {
    const fs::path root = QW_CM_SOURCE_DIR;
    ASSERT_TRUE(fs::is_regular_file(root / "model" / "CmConfig.h")) << root;
    EXPECT_EQ(listed(process_config_uses(root)), "");
}

// Every spelling of a use in any policy folder's headers and sources is
// found, and counted per file; a comment, a text, the state's own folder,
// the daemon's and a longer name are not uses.
TEST_F(PlantedPolicies, FindsEveryUseInAPolicyFolder) {
    write("sched/Planted.cpp", "void f() {\n    cmState* c = cmState::thecm;\n    if (cmState :: thecm) g();\n}\n");
    write("fairshare/Planted.h", "inline cmState* s() { return cmState::thecm; }\n");
    write("torus/deep/Planted.cpp", "auto* x = cmState::thecm; auto* y = cmState::thecm;\n");
    write("reservation/Clean.cpp",
          "// cmState::thecm in a comment\nconst char* t = \"cmState::thecm\";\ncmState* s = state;\n"
          "int cmState::thecm_count = 0;\n");
    write("state/cmState.cpp", "cmState* cmState::thecm = nullptr;\n");
    write("core/Wiring.cpp", "cmState* c = cmState::thecm;\n");
    write("sched/Notes.txt", "cmState::thecm\n");
    // The process-wide questions, called bare; the state's own members are
    // not uses.
    write("machines/Asks.cpp",
          "if (active_scheduler_type() == 1) a();\nif (backfill_active ()) b();\n"
          "auto* k = start_coordinator(); auto* e = machine_events();\n");
    write("sched/Members.cpp",
          "if (state.backfill_active()) a();\nif (c->backfill_active()) b();\n"
          "auto* k = state.start_coordinator; auto* e = c->machine_events;\nint t = state.scheduler_type();\n");
    EXPECT_EQ(listed(global_state_uses(root_)),
              "fairshare/Planted.h: 1\n"
              "machines/Asks.cpp: 4\n"
              "sched/Planted.cpp: 2\n"
              "torus/deep/Planted.cpp: 2\n");
}

// The process's environment asked for anywhere (a default argument too),
// and a process-wide graph, walk cache, reservation count or
// floating-resource table anywhere below the daemon, are found; the state's
// own members and a graph in the daemon's folders are not uses.
TEST_F(PlantedPolicies, FindsProcessWideEngineObjectsBelowTheDaemon) {
    write("sched/Env.cpp", "RecordEnv& e = record_env();\nint n = record_env ( ).start_time;\n");
    write("state/cmState.h", "explicit cmState(RecordEnv& env = record_env());\n");
    write("state/Queues.cpp", "x = state.env();\ny = s->env().jobpath;\nz = my_record_env();\n");
    write("model/cmJob.cpp", "return env_ ? *env_ : record_env();\nJobStartPreemptCollection::instance();\n");
    write("nodes/Graph.cpp", "auto* g = JobStartPreemptCollection::me;\nauto& k = placement::KeptWalks::instance();\n");
    write("torus/Own.cpp", "auto& k = placement::KeptWalks::of(serial());\nauto* g = JobStartPreemptCollection::of(s);\n");
    write("core/Daemon.cpp", "record_env().sysprio = e;\nJobStartPreemptCollection::instance();\n");
    write("requests/Query.cpp", "RecordEnv& env = record_env();\nint t = c.env().scheduler_type;\n");
    write("fairshare/Table.cpp", "return env_ ? *env_ : record_env();\n");
    write("main.cpp", "cm* process = new cm(record_env());\n");
    write("nodes/Collector.cpp", "return known_or_configured(record_env(), host);\nx = c->env();\n");
    write("machines/Coord.cpp", "c.start_coordinator = &backfill_start_coordinator();\n");
    // The reservation count and the floating table kept process-wide; the
    // environment's and the records' own counts, a table passed in and the
    // table's own members are not uses.
    write("model/cmReservation.h", "    static int32_t cur_total_reservations;\n");
    write("model/cmReservation.cpp",
          "int32_t cmReservation::cur_total_reservations = 0;\n--env().cur_total_reservations;\n"
          "++user_rec->cur_total_reservations;\n");
    write("reservation/Make.cpp", "if (most <= cmReservation :: cur_total_reservations) refuse();\n"
                                  "const int32_t n = state_.env().cur_total_reservations;\n");
    write("state/Counts.h", "static std::atomic<int32_t> cur_total_reservations;\nint32_t cur_total_reservations = 0;\n");
    write("model/Consumables.cpp",
          "FloatingTable& floating() {\n    static FloatingTable t;\n    return t;\n}\n"
          "void set(FloatingTable& t, int n);\nFloatingTable::Entry* FloatingTable::find(const std::string& n) {\n"
          "static FloatingTable::Entry none;\n    FloatingTable& floating() const { return *floating_; }\n");
    write("sched/Inventory.cpp", "FloatingTable& table = step->env().floating;\nstatic struct FloatingTable kept;\n");
    EXPECT_EQ(listed(process_wide_engine_uses(root_)),
              "core/Daemon.cpp: 1\n"
              "fairshare/Table.cpp: 1\n"
              "machines/Coord.cpp: 1\n"
              "main.cpp: 1\n"
              "model/Consumables.cpp: 2\n"
              "model/cmJob.cpp: 2\n"
              "model/cmReservation.cpp: 1\n"
              "model/cmReservation.h: 1\n"
              "nodes/Collector.cpp: 1\n"
              "nodes/Graph.cpp: 2\n"
              "requests/Query.cpp: 1\n"
              "reservation/Make.cpp: 1\n"
              "sched/Env.cpp: 2\n"
              "sched/Inventory.cpp: 1\n"
              "state/Counts.h: 1\n"
              "state/cmState.h: 1\n");
}

// The process's machine index reached below the daemon's own folder, by any
// machine class's static functions, bare in a member or through the index
// itself, is found; a state's index (a member's find and get, the index
// of the calling thread's makers), the daemon's core, the environment's
// starting index and longer names are not uses.
TEST_F(PlantedPolicies, FindsMachineLookUpsInTheProcesssIndexBelowTheDaemon) {
    write("requests/Admin.cpp",
          "Machine* m = Machine::find_machine(name);\nm = Machine :: get_machine (name);\n"
          "Machine::for_each_by_name(who, f);\n");
    write("schedd/Sender.cpp", "return cmMachine::get_machine(name);\nMachine* d = Machine::do_find_machine(n);\n");
    write("nodes/Peer.cpp", "MachineIndex& i = MachineIndex::process();\nwrite_lock(Machine::MachineSync, w, s);\n");
    write("model/cmMachine.cpp", "Machine* m = get_machine(host.chars());\nMachine::add_aux_in_addr(h, a);\n");
    write("replay/Walk.cpp", "for_each_by_name(who, f);\n");
    write("sched/Clean.cpp",
          "Machine* m = env.machines->find(n);\nm = step->env().machines->get(n);\n"
          "state.env().machines->for_each_by_name(w, f);\nMachineIndex& c = MachineIndex::current();\n"
          "m = index.get_machine_count();\nm = my_find_machine(n);\n// Machine::find_machine(n)\n"
          "const char* t = \"Machine::get_machine\";\n");
    write("core/CentralManager.cpp", "env->machines = &MachineIndex::process();\nMachine::get_machine(h);\n");
    write("model/RecordEnv.cpp", "machines(&MachineIndex::process()),\n");
    write("state/QueueReports.cpp", "Machine::for_each_by_name(who, f);\n");
    EXPECT_EQ(listed(process_machine_index_uses(root_)),
              "model/cmMachine.cpp: 2\n"
              "nodes/Peer.cpp: 2\n"
              "replay/Walk.cpp: 1\n"
              "requests/Admin.cpp: 3\n"
              "schedd/Sender.cpp: 2\n"
              "state/QueueReports.cpp: 1\n");
}

// A reading of the timers' clock or of the system's time of day anywhere in
// the central manager but cmclock's own header, and a process clock
// installed anywhere but the replay, are found; cmclock's readings, a
// steady clock, the records' time fields and longer names are not uses.
TEST_F(PlantedPolicies, FindsReadingsOfTheTimeThatBypassTheStatesClock) {
    write("model/CmClock.h", "Timer::thread_clock()->time_of_day(&tv);\n");
    write("sched/Now.cpp",
          "Timer::clock()->time_of_day(&tv);\nTimer :: thread_clock ()->monotonic_us();\n"
          "gettimeofday(&tv, nullptr);\n");
    write("state/Stamp.cpp", "int t = time(nullptr);\nt = ::time(NULL);\nt = std::time(0);\ntime(&t);\n");
    write("reservation/Clock.cpp",
          "auto n = std::chrono::system_clock::now();\nclock_gettime(CLOCK_REALTIME, &ts);\n");
    write("core/Daemon.cpp", "Timer::set_clock(&manual);\n");
    write("replay/Replay.cpp", "Timer::set_clock(&process_replay_clock());\n");
    write("fairshare/Clean.cpp",
          "int t = cmclock::now();\ntimeval v = cmclock::time_of_day();\nstep->time();\n"
          "int x = s.time( );\nstd::time_t tt = t;\nauto d = std::chrono::steady_clock::now();\n"
          "long system_clock() { return 0; }\nint start_time(int);\nsched_time(0);\n"
          "// gettimeofday(&tv, nullptr)\nconst char* m = \"time(nullptr)\";\n");
    EXPECT_EQ(listed(process_clock_uses(root_)),
              "core/Daemon.cpp: 1\n"
              "reservation/Clock.cpp: 2\n"
              "sched/Now.cpp: 3\n"
              "state/Stamp.cpp: 4\n");
}

// The process's cluster record, stanza look-ups (qualified or bare) and
// fair-share interval anywhere in the engine's folders are found, and the
// process's configuration asked for anywhere there but the environment's
// own file; the state's and the records' configuration, a longer name, a
// comment, a text and the daemon's folders are not uses.
TEST_F(PlantedPolicies, FindsTheProcesssConfigurationReadInTheEngine) {
    write("sched/Cycle.cpp",
          "QwCluster* cluster() { return QwConfig::this_cluster; }\nint n = QwConfig :: this_cluster->max_top_dogs;\n");
    write("model/cmMachine.cpp",
          "QwConfig* s = QwConfig::find_stanza(name(), QW_MACHINE_STANZA);\n"
          "QwConfig* d = find_stanza (string(\"default\"), t);\nQwConfig* c = QwConfig::get_stanza(n, t);\n");
    write("state/Decay.cpp", "FairShare::fair_share_interval = 6;\nConfiguration& c = Configuration::process();\n");
    write("fairshare/Clean.cpp",
          "QwCluster* c = env.cluster();\nQwConfig* s = m->config().stanza(n, t);\n"
          "QwConfig* d = state.config().stanza_or_default(n, t);\nint h = c->fair_share_interval;\n"
          "bool my_find_stanza(int);\n// QwConfig::this_cluster in a comment\n"
          "const char* t = \"QwConfig::find_stanza(\";\nint FairShare_fair_share_interval = 0;\n");
    write("model/RecordEnv.cpp", "configuration(&Configuration::process()),\nreturn Configuration::process();\n");
    write("core/CentralManager.cpp", "env.configuration = &Configuration::process();\nQwConfig::this_cluster;\n");
    write("replay/Replay.cpp", "FairShare::fair_share_interval = 0;\n");
    write("requests/Query.cpp", "QwConfig* s = QwConfig::find_stanza(n, t);\n");
    EXPECT_EQ(listed(process_config_uses(root_)),
              "model/cmMachine.cpp: 3\n"
              "sched/Cycle.cpp: 2\n"
              "state/Decay.cpp: 2\n");
}
