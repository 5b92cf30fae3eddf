// The listings of qwq and qwstatus, byte for byte, on a fixed live cluster
// (the real central manager, scheduling daemon and one node daemon on
// loopback, every daemon named localhost) with a fixed set of jobs:
//
//   1  golden_run   one step that runs (/bin/sleep, user priority 60, one
//                   of the machine's three licences; the cluster has two
//                   floating tapes)
//   2  golden_held  two steps on user hold
//   3  golden_wait  one step that waits: the one slot of the machine is taken
//
// and, for the torus listings, on a cluster with the stand-in torus machine
// (2x2x4 base partitions): one job by size that runs on its partition.
//
// Each listing is compared with tests/commands/golden/<name>.out after the
// filter below: the file holds "exit <code>", the standard output and,
// after "---- standard error", the standard error when there is any; a
// listing whose golden file is missing fails.  Host names, job numbers,
// pids and ports need no filtering: every daemon is named localhost, the
// spool is new (the jobs are 1, 2 and 3) and the listings show no pid or
// port.
//
// The filter (normalise, and for qwstatus normalise_machine after it)
// replaces what varies between runs and machines and keeps every other
// byte:
//   - the scratch directory /tmp/qw_road.XXXXXX (each character of its six
//     letter suffix becomes X);
//   - dates and times: "MM/DD hh:mm" columns, "Www Mmm dd hh:mm:ss YYYY"
//     dates (each digit becomes 9, each letter of a day or month name x),
//     the names of the torus partitions the central manager makes
//     (QW<yymmddhhmmss><nn>: each digit becomes 9), and the Job CPU column
//     of qwq -x (<time>);
//   - the machine's own measures in qwstatus: the values of the long
//     form's memory, swap, disk, load, idle and CPU keys (<value>), the
//     LdAvg and Idle columns of the table (each character becomes #, so
//     that the columns keep their widths), and the CPU mask of -M (<cpus>).
// A failure prints the filtered listing next to the expected one.
//
// To write the golden files anew (after a deliberate change of a listing):
//   QW_GOLDEN_UPDATE=1 ctest --test-dir build -R GoldenListings
// and review the difference with git diff tests/commands/golden/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "../schedd/RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;

// ---- the filter ----

// Replaces each match of re in text by what f makes of it.
template <class F>
std::string replace_each(const std::string& text, const std::regex& re, F f) {
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
        out += f(m);
        last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    out.append(text, last, std::string::npos);
    return out;
}

// The columns names of a table whose header line starts with "Name ",
// masked with # on every line after the header up to the first empty one:
// a column runs from after the header word before it to the end of its own
// header word (values are right-aligned under it), and on as far as a
// value overflows it.
std::string mask_columns(const std::string& text, const std::vector<std::string>& names) {
    std::istringstream in(text);
    std::string out;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) spans.clear();
        if (line.compare(0, 5, "Name ") == 0) {
            spans.clear();
            std::size_t prev_end = 0;
            for (std::size_t i = 0; i < line.size();) {
                while (i < line.size() && line[i] == ' ') ++i;
                const std::size_t b = i;
                while (i < line.size() && line[i] != ' ') ++i;
                for (const std::string& n : names)
                    if (line.compare(b, i - b, n) == 0 && i - b == n.size()) spans.emplace_back(prev_end + 1, i);
                prev_end = i;
            }
        } else {
            for (const auto& sp : spans) {
                std::size_t e = sp.second;
                while (e < line.size() && line[e] != ' ') ++e;
                for (std::size_t i = sp.first; i < e && i < line.size(); ++i) line[i] = '#';
            }
        }
        out += line + "\n";
    }
    if (!text.empty() && text.back() != '\n') out.pop_back();
    return out;
}

// The rest of every line after the header line that holds header, from
// that header's column on, becomes <time> (up to the first empty line).
std::string mask_from_column(const std::string& text, const std::string& header) {
    std::istringstream in(text);
    std::string out;
    std::size_t column = std::string::npos;
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(header);
        if (line.empty()) {
            column = std::string::npos;
        } else if (at != std::string::npos) {
            column = at;
        } else if (column != std::string::npos && line.size() > column && line.find_first_not_of("- ") != std::string::npos) {
            line = line.substr(0, column) + "<time>";
        }
        out += line + "\n";
    }
    if (!text.empty() && text.back() != '\n') out.pop_back();
    return out;
}

// What varies in every listing: the scratch directory and the dates.
std::string normalise(std::string text) {
    static const std::regex tree("/tmp/qw_road\\.[A-Za-z0-9]{6}");
    static const std::regex long_date("\\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                      "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\\b");
    static const std::regex partition("\\bQW[0-9]{14}\\b");
    static const std::regex short_date("\\b[0-9]{2}/[0-9]{2}(/[0-9]{4})? [0-9]{2}:[0-9]{2}(:[0-9]{2})?\\b");
    text = replace_each(text, tree, [](const std::smatch&) { return std::string("/tmp/qw_road.XXXXXX"); });
    text = replace_each(text, long_date, [](const std::smatch& m) {
        std::string d = m.str(0);
        for (char& c : d)
            if (std::isdigit(static_cast<unsigned char>(c)))
                c = '9';
            else if (std::isalpha(static_cast<unsigned char>(c)))
                c = 'x';
        return d;
    });
    // A partition the central manager makes is named after the time.
    text = replace_each(text, partition, [](const std::smatch&) { return std::string("QW99999999999999"); });
    text = replace_each(text, short_date, [](const std::smatch& m) {
        std::string d = m.str(0);
        for (char& c : d)
            if (std::isdigit(static_cast<unsigned char>(c))) c = '9';
        return d;
    });
    // The CPU time a step has used so far, as its scheduling daemon last
    // heard of it (qwq -x).
    return mask_from_column(text, "Job CPU");
}

// What varies in qwstatus besides: the machine's own measures (load,
// idle time, memory, swap, disk, CPUs) in the long form, the table and
// the CPU mask of -M.
std::string normalise_machine(std::string text) {
    static const std::regex measure(
        "(^|\\n)((?:VirtualMemory|Disk|KeyboardIdle|Tmp|LoadAvg|Total Memory|Memory|FreeRealMemory|LargePageMemory|"
        "FreeLargePageMemory|Cpus) *= )([^\\n]*)");
    static const std::regex cpu_mask("(MCM[0-9]+: )[01]+");
    text = replace_each(text, measure, [](const std::smatch& m) { return m.str(1) + m.str(2) + "<value>"; });
    text = replace_each(text, cpu_mask, [](const std::smatch& m) { return m.str(1) + "<cpus>"; });
    return mask_columns(text, {"LdAvg", "Idle"});
}

// ---- the cluster ----

Road::Options golden_road() {
    Road::Options o;
    o.slots = 1;
    o.config_extra =
        "QWRT_ADMIN = root\nSCHEDD_MACHINE_NAME = localhost\nSTARTD_MACHINE_NAME = localhost\n"
        "SCHEDULE_BY_RESOURCES = licence tape\nFLOATING_RESOURCES = tape(2)\n";
    o.machine_resources = "licence(3)";
    // Every daemon is named localhost, whatever the host is called.
    o.before_daemons = [](const qwtest::ScratchTree& tree) {
        std::string admin = tree.read("Qwrt_admin");
        const std::string own = qwtest::this_host() + ": type = machine";
        const std::size_t at = admin.find(own);
        if (at != std::string::npos) admin.replace(at, own.size(), "localhost: type = machine");
        tree.write("Qwrt_admin", admin);
        // The central manager proves itself under the host's own name: the
        // scheduling daemon knows that name as the central manager's.
        tree.write("Qwrt_config",
                   tree.read("Qwrt_config") + "CENTRAL_MANAGER_LIST = localhost " + qwtest::this_host() + "\n");
    };
    return o;
}

std::string job_file(const Road& road, const std::string& name, const std::string& steps) {
    return "# @ job_name = " + name + "\n# @ initialdir = " + road.tree().path("work") + "\n" + steps;
}

struct Listing {
    const char* name;  // the golden file's name, without .out
    const char* program;
    std::vector<std::string> args;
};

std::string golden_path(const std::string& name) { return std::string(QW_GOLDEN_DIR) + "/" + name + ".out"; }

// Runs each listing on the cluster and compares it, filtered, with its
// golden file (or, with QW_GOLDEN_UPDATE set, writes the file).
void compare_listings(const Road& road, const std::vector<Listing>& listings) {
    const bool update = std::getenv("QW_GOLDEN_UPDATE") != nullptr;
    if (update) ::mkdir(QW_GOLDEN_DIR, 0755);
    for (const Listing& l : listings) {
        const CommandResult r = road.command(l.program, l.args);
        const auto filter = [&](const std::string& t) {
            return l.program == std::string(QW_STATUS_PATH) ? normalise_machine(normalise(t)) : normalise(t);
        };
        const std::string got = "exit " + std::to_string(r.code) + "\n" + filter(r.out) +
                                (r.err.empty() ? "" : "---- standard error\n" + filter(r.err));
        if (update) {
            std::ofstream(golden_path(l.name)) << got;
            continue;
        }
        const std::string expected = qwtest::read_file(golden_path(l.name));
        EXPECT_FALSE(expected.empty()) << "no golden file " << golden_path(l.name);
        EXPECT_EQ(got, expected) << l.name;
    }
}

// The stand-in torus control system's machine (2x2x4 base partitions of
// 512 c-nodes, 16 node cards of one I/O node each) in a scratch directory,
// named to the central manager, which inherits the environment.
class TorusStandIn {
public:
    TorusStandIn() {
        char tmpl[] = "/tmp/qw-golden-torus-XXXXXX";
        dir_ = ::mkdtemp(tmpl) ? tmpl : "";
        std::ofstream(dir_ + "/machine") << "machine 2 2 4\nbp_size 8 8 8\nnode_cards 16\nio_nodes 1\nmemory 512\n";
        ::setenv("QW_VX_BRIDGE_LIBRARY", QW_VXBRIDGE_PATH, 1);
        ::setenv("VXCTL_MACHINE", (dir_ + "/machine").c_str(), 1);
    }
    ~TorusStandIn() {
        ::unsetenv("VXCTL_MACHINE");
        ::unsetenv("QW_VX_BRIDGE_LIBRARY");
        if (!dir_.empty() && std::system(("rm -rf '" + dir_ + "'").c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
    TorusStandIn(const TorusStandIn&) = delete;
    TorusStandIn& operator=(const TorusStandIn&) = delete;

private:
    std::string dir_;
};

}  // namespace

TEST(GoldenListings, QwqAndQwstatusListingsAreByteForByteTheGoldenOnes) {
    Road road(golden_road());
    const std::string sleeper = "# @ executable = /bin/sleep\n# @ arguments = 3600\n# @ class = small\n";
    ASSERT_EQ(road.submit("run.cmd", job_file(road, "golden_run",
                                              sleeper + "# @ user_priority = 60\n# @ resources = licence(1)\n# @ queue\n")),
              "localhost.1");
    road.wait_cm("QW: Step localhost.1.0: Running from Schedd");
    ASSERT_EQ(road.submit("held.cmd", job_file(road, "golden_held",
                                               sleeper + "# @ hold = user\n# @ step_name = first\n# @ queue\n" +
                                                   "# @ step_name = second\n# @ queue\n")),
              "localhost.2");
    ASSERT_EQ(road.submit("wait.cmd", job_file(road, "golden_wait", sleeper + "# @ queue\n")), "localhost.3");
    road.wait_cm("Step localhost.3.0 enqueued globalwait IDLE");
    // The machine as its node daemon and scheduling daemon last reported
    // it: running the step, holding the four steps.
    road.until_listed(QW_STATUS_PATH, {"-l"},
                      {"State               = Busy\n", "ScheddRunning       = 1\n", "Idle                = 1\n",
                       "Held                = 2\n", "TotalJobs           = 4\n", "Running Steps       = localhost.1.0\n"});

    const std::vector<Listing> listings = {
        {"qwq", QW_QWQ_PATH, {}},
        {"qwq_W", QW_QWQ_PATH, {"-W"}},
        {"qwq_l", QW_QWQ_PATH, {"-l"}},
        {"qwq_l_step", QW_QWQ_PATH, {"-l", "localhost.2.1"}},
        {"qwq_f", QW_QWQ_PATH, {"-f", "%id", "%jn", "%sn", "%o", "%st", "%p", "%c", "%h", "%dq"}},
        {"qwq_W_f", QW_QWQ_PATH, {"-W", "-f", "%id", "%jn", "%sn", "%o", "%st", "%p", "%c", "%h"}},
        {"qwq_r", QW_QWQ_PATH, {"-r", "%id", "%jn", "%sn", "%o", "%st", "%p", "%c", "%h", "%dq"}},
        {"qwq_s_waiting", QW_QWQ_PATH, {"-s", "localhost.3.0"}},
        {"qwq_s_held", QW_QWQ_PATH, {"-s", "localhost.2"}},
        {"qwq_w", QW_QWQ_PATH, {"-w"}},
        {"qwq_b", QW_QWQ_PATH, {"-b"}},
        {"qwq_x", QW_QWQ_PATH, {"-x"}},
        {"qwq_x_d", QW_QWQ_PATH, {"-x", "-d", "localhost.1"}},
        {"qwq_u", QW_QWQ_PATH, {"-u", "root"}},
        {"qwq_c", QW_QWQ_PATH, {"-c", "small"}},
        {"qwq_h", QW_QWQ_PATH, {"-h", "localhost"}},
        {"qwq_j", QW_QWQ_PATH, {"-j", "localhost.2"}},
        {"qwq_R", QW_QWQ_PATH, {"-R", "localhost.1.r"}},
        {"qwq_none", QW_QWQ_PATH, {"localhost.99"}},
        {"qwq_X", QW_QWQ_PATH, {"-X", "all"}},
        {"qwq_f_bad", QW_QWQ_PATH, {"-f", "%zz"}},
        {"qwstatus", QW_STATUS_PATH, {}},
        {"qwstatus_W", QW_STATUS_PATH, {"-W"}},
        {"qwstatus_l", QW_STATUS_PATH, {"-l"}},
        {"qwstatus_R", QW_STATUS_PATH, {"-R"}},
        {"qwstatus_F", QW_STATUS_PATH, {"-F"}},
        {"qwstatus_M", QW_STATUS_PATH, {"-M"}},
        {"qwstatus_a", QW_STATUS_PATH, {"-a"}},
        {"qwstatus_C", QW_STATUS_PATH, {"-C"}},
        {"qwstatus_f", QW_STATUS_PATH, {"-f", "%n", "%sca", "%sta", "%scs", "%sts", "%inq", "%act", "%r", "%mt"}},
        {"qwstatus_r", QW_STATUS_PATH, {"-r", "%n", "%sca", "%sta", "%scs", "%sts", "%inq", "%act", "%r", "%mt"}},
        {"qwstatus_b", QW_STATUS_PATH, {"-b"}},
        {"qwstatus_B", QW_STATUS_PATH, {"-B", "all"}},
        {"qwstatus_P", QW_STATUS_PATH, {"-P", "all"}},
        {"qwstatus_h", QW_STATUS_PATH, {"-h", "localhost"}},
        {"qwstatus_X", QW_STATUS_PATH, {"-X", "all"}},
        {"qwstatus_f_bad", QW_STATUS_PATH, {"-f", "%zz"}},
    };
    compare_listings(road, listings);
}

// The torus listings on a cluster with a torus machine: one job by size
// runs on its booted partition of two base partitions.
TEST(GoldenListings, TheTorusListingsAreByteForByteTheGoldenOnes) {
    TorusStandIn machine;
    Road::Options o = golden_road();
    o.scheduler = "BACKFILL";
    o.config_extra += "VEXMESH_SUPPORT = true\n";
    Road road(o);
    ASSERT_EQ(road.submit("torus.cmd", job_file(road, "golden_torus",
                                                "# @ job_type = vexmesh\n# @ vx_size = 1024\n"
                                                "# @ executable = /bin/sleep\n# @ arguments = 3600\n"
                                                "# @ wall_clock_limit = 3600\n# @ class = small\n# @ queue\n")),
              "localhost.1");
    road.wait_cm("Step localhost.1.0 enqueued RUNNING");
    road.until_listed(QW_QWQ_PATH, {"-l", "localhost.1.0"}, {"VX Partition State: READY"});
    road.until_listed(QW_STATUS_PATH, {"-P", "all"}, {"Partition State: READY"});
    road.until_listed(QW_STATUS_PATH, {"-l"}, {"State               = Busy\n", "ScheddRunning       = 1\n"});
    compare_listings(road, {
        {"torus_qwq", QW_QWQ_PATH, {}},
        {"torus_qwq_b", QW_QWQ_PATH, {"-b"}},
        {"torus_qwq_l", QW_QWQ_PATH, {"-l"}},
        {"torus_qwq_f", QW_QWQ_PATH, {"-f", "%id", "%st", "%VX", "%PT", "%BS"}},
        {"torus_qwstatus_b", QW_STATUS_PATH, {"-b"}},
        {"torus_qwstatus_B", QW_STATUS_PATH, {"-B", "all"}},
        {"torus_qwstatus_P", QW_STATUS_PATH, {"-P", "all"}},
    });
}
