// Torus jobs on the whole road: the real central manager with torus
// support on, over the stand-in control system (a 2x2x4 machine), the
// scheduling daemon and a node daemon; the jobs submitted with the real
// qwsubmit, watched with qwq and qwstatus as a user watches them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

// The stand-in's machine in a scratch directory, named to the central
// manager (which inherits the environment): 2x2x4 base partitions of 512
// c-nodes, 16 node cards of one I/O node each.
class StandIn {
public:
    StandIn() {
        char tmpl[] = "/tmp/qw-torus-road-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/machine";
        std::ofstream(path_) << "machine 2 2 4\nbp_size 8 8 8\nnode_cards 16\nio_nodes 1\nmemory 512\n";
        setenv("QW_VX_BRIDGE_LIBRARY", QW_VXBRIDGE_PATH, 1);
        setenv("VXCTL_MACHINE", path_.c_str(), 1);
    }
    ~StandIn() {
        unsetenv("VXCTL_MACHINE");
        unsetenv("QW_VX_BRIDGE_LIBRARY");
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }
    // vxctl on the machine; its exit code.
    int vxctl(const std::string& args) const {
        return std::system((std::string(QW_VXCTL_PATH) + " -m '" + path_ + "' " + args + " >/dev/null").c_str());
    }

private:
    std::string dir_, path_;
};

Road::Options torus_road(const std::string& extra = std::string()) {
    Road::Options o;
    o.scheduler = "BACKFILL";
    o.config_extra = "VEXMESH_SUPPORT = true\n" + extra;
    return o;
}

class TorusRoad {
public:
    explicit TorusRoad(const std::string& extra = std::string()) : road_(torus_road(extra)) {}
    CommandResult run(const char* program, const std::vector<std::string>& args) {
        return run_command(program, args, road_.tree().path("Qwrt_config"), road_.tree().path("work"));
    }
    // Submits a torus job of one step that runs /bin/sleep for the given
    // seconds; the job's id (empty when qwsubmit refused it).
    std::string submit(const std::string& name, const std::string& torus, int seconds) {
        const std::string file = road_.tree().write(
            "work/" + name,
            "# @ job_type = vexmesh\n" + torus + "# @ executable = /bin/sleep\n# @ arguments = " +
                std::to_string(seconds) + "\n# @ wall_clock_limit = 600\n# @ initialdir = " +
                road_.tree().path("work") + "\n# @ class = small\n# @ queue\n");
        const CommandResult r = run(QW_SUBMIT_PATH, {file});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const std::size_t open = r.out.find('"');
        const std::size_t close = open == std::string::npos ? open : r.out.find('"', open + 1);
        return close == std::string::npos ? std::string() : r.out.substr(open + 1, close - open - 1);
    }
    // Waits until the text a command prints holds the needle; the last text.
    std::string until(const char* program, const std::vector<std::string>& args, const std::string& needle) {
        CommandResult r;
        qwtest::poll_until(
            [&] {
                r = run(program, args);
                return r.out.find(needle) != std::string::npos;
            },
            90000, 300);
        return r.out;
    }
    // The value of a "Name: value" line of qwq -l for step.
    std::string long_field(const std::string& step, const std::string& name) {
        const std::string out = run(QW_QWQ_PATH, {"-l", step}).out;
        const std::size_t at = out.find(name + ": ");
        if (at == std::string::npos) return std::string();
        const std::size_t from = at + name.size() + 2;
        return out.substr(from, out.find('\n', from) - from);
    }
    Road& road() { return road_; }
    // vxctl on the stand-in's machine; its exit code.
    int vxctl(const std::string& args) const { return machine_.vxctl(args); }

private:
    StandIn machine_;
    Road road_;
};

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The switches of a listing, by id: base partition, dimension and state.
// Only the part of text from its first switch on is read.
struct SwitchRecord {
    std::string bp, dimension, state;
};
std::map<std::string, SwitchRecord> switches_of(const std::string& text) {
    std::map<std::string, SwitchRecord> found;
    static const std::regex line(
        " *Switch ID: (\\S+)\n *Switch State: (\\S*)\n *Base Partition: (\\S*)\n *Switch Dimension: (\\S*)\n");
    for (std::sregex_iterator i(text.begin(), text.end(), line), end; i != end; ++i)
        found[(*i)[1]] = SwitchRecord{(*i)[3], (*i)[4], (*i)[2]};
    return found;
}

// The words of a comma-separated list.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> words;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = text.find(',', from);
        const std::string w = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!w.empty()) words.push_back(w);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return words;
}

}  // namespace

// A job by size gets a partition of whole base partitions: it runs on it,
// qwq -l names the partition, qwstatus -P shows it booted with the job's
// owner as a user and qwstatus -b counts the running step; once the job
// has ended the partition stays booted for reuse, and a second job of the
// same size runs on that very partition.
TEST(TorusRoad, AJobBySizeRunsOnItsPartitionWhichIsKeptAndReused) {
    TorusRoad c;
    const std::string job = c.submit("size.cmd", "# @ vx_size = 1024\n", 4);
    ASSERT_FALSE(job.empty());
    const std::string runs = "Step " + job + ".0 enqueued RUNNING";
    ASSERT_TRUE(holds(c.road().wait_cm(runs), runs));
    const std::string partition = c.long_field(job + ".0", "Partition Allocated");
    ASSERT_FALSE(partition.empty()) << c.run(QW_QWQ_PATH, {"-l", job + ".0"}).out;
    EXPECT_EQ(c.long_field(job + ".0", "Size Requested"), "1024");
    // What it was given, as the central manager recorded it at a pass.
    const std::string l = c.until(QW_QWQ_PATH, {"-l", job + ".0"}, "VX Partition State: READY");
    EXPECT_TRUE(holds(l, "     Size Allocated: 1024\n")) << l;
    EXPECT_TRUE(holds(l, "   Wiring Allocated: MESH\n")) << l;
    EXPECT_EQ(qwtest::count_of(c.long_field(job + ".0", "Base Partition List"), ","), 1) << l;
    EXPECT_TRUE(holds(l, "         Error Text: \n")) << l;

    std::string status = c.until(QW_STATUS_PATH, {"-P", partition}, "Partition State: READY");
    EXPECT_TRUE(holds(status, "Partition Id: " + partition + "\n")) << status;
    EXPECT_TRUE(holds(status, "Partition State: READY")) << status;
    status = c.run(QW_STATUS_PATH, {"-b"}).out;
    EXPECT_TRUE(holds(status, "Vexmesh      2x2x4           16x16x32     1   1\n")) << status;

    const std::string done = "Job " + job + " has left the queue (Completed).";
    ASSERT_TRUE(holds(c.road().wait_schedd(done), done));
    status = c.run(QW_STATUS_PATH, {"-P", partition}).out;
    EXPECT_TRUE(holds(status, "Partition State: READY")) << status;

    const std::string again = c.submit("again.cmd", "# @ vx_size = 1024\n", 1);
    const std::string again_runs = "Step " + again + ".0 enqueued RUNNING";
    ASSERT_TRUE(holds(c.road().wait_cm(again_runs), again_runs));
    EXPECT_EQ(c.long_field(again + ".0", "Partition Allocated"), partition);
    const std::string again_done = "Job " + again + " has left the queue (Completed).";
    EXPECT_TRUE(holds(c.road().wait_schedd(again_done), again_done));
}

// Jobs by shape and by a small size side by side; a job the machine cannot
// hold and one that names a partition the control system does not have
// stay idle with their reasons, which qwq -s shows.  qwmodify changes an
// idle torus step's request (the too large one then runs) and refuses the
// changes a step cannot take.
TEST(TorusRoad, ShapesSmallSizesAndRefusalsAsTheUserSeesThem) {
    TorusRoad c;
    const std::string shape = c.submit("shape.cmd", "# @ vx_shape = 1x1x2\n# @ vx_rotate = false\n", 30);
    const std::string small = c.submit("small.cmd", "# @ vx_size = 32\n", 30);
    const std::string huge = c.submit("huge.cmd", "# @ vx_size = 9000\n", 1);
    const std::string unknown = c.submit("unknown.cmd", "# @ vx_partition = NOSUCH\n", 1);
    for (const std::string& job : {shape, small}) {
        const std::string runs = "Step " + job + ".0 enqueued RUNNING";
        EXPECT_TRUE(holds(c.road().wait_cm(runs), runs)) << job;
    }
    EXPECT_EQ(c.long_field(shape + ".0", "Shape Requested"), "1x1x2");
    EXPECT_EQ(c.long_field(small + ".0", "Size Requested"), "32");
    const std::string small_partition = c.long_field(small + ".0", "Partition Allocated");
    EXPECT_FALSE(small_partition.empty());
    EXPECT_NE(small_partition, c.long_field(shape + ".0", "Partition Allocated"));
    // qwstatus -B shows the BP cut up, with the small partition on it.
    const std::string bp = c.until(QW_QWQ_PATH, {"-l", small + ".0"}, "VX Partition State: READY").empty()
                               ? std::string()
                               : c.long_field(small + ".0", "Base Partition List");
    ASSERT_EQ(bp.size(), 4u) << bp;
    const std::string cards = c.run(QW_STATUS_PATH, {"-B", bp}).out;
    EXPECT_TRUE(holds(cards, "  Sub Divided Busy: True\n")) << cards;
    EXPECT_TRUE(holds(cards, "Partition=" + small_partition + "\n")) << cards;

    std::string why = c.until(QW_QWQ_PATH, {"-s", huge + ".0"}, "physically contains");
    EXPECT_TRUE(holds(why, "request more c-nodes than this machine physically contains (step req 9000, vx has 8192)"))
        << why;
    why = c.until(QW_QWQ_PATH, {"-s", unknown + ".0"}, "not in Orvium");
    EXPECT_TRUE(holds(why, "Requested partition NOSUCH not in Orvium")) << why;
    // Both are still idle.
    for (const std::string& job : {huge, unknown}) {
        const std::string q = c.run(QW_QWQ_PATH, {job + ".0"}).out;
        EXPECT_TRUE(holds(q, " I ")) << q;
    }

    const struct {
        std::vector<std::string> args;
        std::string says;
    } refused[] = {
        {{"-k", "vx_size=0", huge + ".0"}, "cannot take that VX_SIZE"},
        {{"-k", "vx_connection=torus", unknown + ".0"}, "names a partition"},
        {{"-k", "vx_rotate=false", unknown + ".0"}, "names a partition"},
        {{"-k", "vx_size=64", shape + ".0"}, "is not in an idle-like state"},
    };
    for (const auto& k : refused) {
        const CommandResult r = c.run(QW_MODIFY_PATH, k.args);
        EXPECT_EQ(r.code, 1) << k.args[1] << "\n" << r.out << r.err;
        EXPECT_TRUE(holds(r.out, k.says)) << k.args[1] << "\n" << r.out;
    }
    EXPECT_EQ(c.long_field(huge + ".0", "Size Requested"), "9000");

    CommandResult r = c.run(QW_MODIFY_PATH, {"-k", "vx_shape=1x1x1", unknown + ".0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(c.long_field(unknown + ".0", "Shape Requested"), "1x1x1");
    r = c.run(QW_MODIFY_PATH, {"-k", "vx_size=512", huge + ".0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string runs = "Step " + huge + ".0 enqueued RUNNING";
    EXPECT_TRUE(holds(c.road().wait_cm(runs), runs));
    EXPECT_EQ(c.long_field(huge + ".0", "Size Requested"), "512");
}

// A file whose torus keywords are wrong is refused by qwsubmit with the
// line and the fault, and nothing reaches the queue.
TEST(TorusRoad, QwsubmitRefusesTorusKeywordsItCannotUse) {
    TorusRoad c;
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"# @ vx_size = 1024\n# @ queue\n", "line 1: torus keywords (vx_...) need \"# @ job_type = vexmesh\""},
        {"# @ job_type = vexmesh\n# @ queue\n", "line 2: a job_type = vexmesh step needs vx_size"},
        {"# @ job_type = vexmesh\n# @ vx_shape = 2x2\n# @ queue\n", "line 2: vx_shape: vx_shape is XxYxZ"},
    };
    for (const auto& k : cases) {
        const std::string file = c.road().tree().write("work/bad.cmd", k.text);
        const CommandResult r = c.run(QW_SUBMIT_PATH, {file});
        EXPECT_NE(r.code, 0) << k.text;
        EXPECT_TRUE(holds(r.out + r.err, k.message)) << k.text << "\n" << r.out << r.err;
    }
    const CommandResult q = c.run(QW_QWQ_PATH, {});
    EXPECT_TRUE(holds(q.out, "There is currently no job status to report.")) << q.out;
}

// With the partition boot off and a smallest partition above the small
// sizes, a step of 32 c-nodes is given a whole BP instead of a node card;
// its partition is written but not booted.
TEST(TorusRoad, TheBootAndSmallestPartitionSettingsShapeWhatAStepIsGiven) {
    TorusRoad c("VEXMESH_PARTITION_BOOT = false\nVEXMESH_MIN_PARTITION_SIZE = 1024\n");
    const std::string job = c.submit("small.cmd", "# @ vx_size = 32\n", 30);
    ASSERT_FALSE(job.empty());
    const std::string runs = "Step " + job + ".0 enqueued RUNNING";
    ASSERT_TRUE(holds(c.road().wait_cm(runs), runs));
    const CommandResult q = c.run(QW_QWQ_PATH, {"-l", job + ".0"});
    const std::string l = c.until(QW_QWQ_PATH, {"-l", job + ".0"}, "Size Allocated: 512");
    EXPECT_TRUE(holds(l, "     Size Allocated: 512\n")) << l << q.out << q.err;
    const std::string partition = c.long_field(job + ".0", "Partition Allocated");
    ASSERT_FALSE(partition.empty()) << l;
    EXPECT_EQ(c.long_field(job + ".0", "Base Partition List").size(), 4u) << l;
    const std::string status = c.run(QW_STATUS_PATH, {"-P", partition}).out;
    EXPECT_TRUE(holds(status, "Partition Id: " + partition + "\n")) << status;
    EXPECT_FALSE(holds(status, "Partition State: READY")) << status;
}

// Compute nodes of the torus reserved through the commands: qwmkres -c gets
// a partition of the stand-in's machine for its period and qwqres lists the
// reservation; a second reservation of the whole machine over the same
// period is refused, as the first holds part of it; one of half the machine
// fits beside the first.
TEST(TorusRoad, QwmkresReservesComputeNodesOfTheTorus) {
    StandIn machine;
    Road::Options o = torus_road(
        "QWRT_ADMIN = root\nRESERVATION_SETUP_TIME = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    o.admin_extra = "root: type = user\n\tmax_reservations = 10\n";
    Road road(o);
    auto run = [&](const char* program, const std::vector<std::string>& args) {
        return run_command(program, args, road.tree().path("Qwrt_config"), road.tree().path("work"));
    };
    // The torus is active once a pass has loaded it.
    CommandResult status;
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            status = run(QW_STATUS_PATH, {"-b"});
            return holds(status.out, "Vexmesh      2x2x4");
        },
        90000, 300))
        << status.out << status.err;
    const std::time_t at = std::time(nullptr) + 3600;
    std::tm tm{};
    localtime_r(&at, &tm);
    char start[32];
    std::strftime(start, sizeof start, "%m/%d/%Y %H:%M", &tm);

    const CommandResult made = run(QW_MKRES_PATH, {"-t", start, "-d", "30", "-c", "2048"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string head = "The reservation ";
    const std::size_t b = made.out.find(head);
    ASSERT_NE(b, std::string::npos) << made.out;
    const std::string id = made.out.substr(b + head.size(), made.out.find(' ', b + head.size()) - b - head.size());
    road.wait_cm("RES: selectVexmeshResourcesForReservation: 2048 VX c-nodes have been selected");
    const CommandResult listed = run(QW_QRES_PATH, {"-l", "-R", id});
    EXPECT_TRUE(holds(listed.out, "Status: WAITING")) << listed.out << listed.err;
    // The long listing shows what the reservation holds of the torus.
    EXPECT_TRUE(holds(listed.out, "       VX C-nodes: 2048\n")) << listed.out;
    EXPECT_TRUE(holds(listed.out, "    VX Connection: ")) << listed.out;
    // 2048 c-nodes are four base partitions of the stand-in; the shape
    // spans exactly those.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("         VX Shape: (\\d+)x(\\d+)x(\\d+)\n"))) << listed.out;
    EXPECT_EQ(std::stoi(m[1]) * std::stoi(m[2]) * std::stoi(m[3]), 4) << listed.out;
    const std::size_t bps_at = listed.out.find("           VX BPs: 4\n");
    ASSERT_NE(bps_at, std::string::npos) << listed.out;
    const std::size_t bp_line = listed.out.find('\n', bps_at) + 1;
    const std::string bp = listed.out.substr(bp_line + 19, listed.out.find('\n', bp_line) - bp_line - 19);
    ASSERT_FALSE(bp.empty()) << listed.out;
    EXPECT_TRUE(holds(listed.out, "     VX Partition: ")) << listed.out;

    // The table gets the c-node column; the raw line ends with the torus
    // fields.
    const CommandResult table = run(QW_QRES_PATH, {"-R", id});
    EXPECT_TRUE(holds(table.out, " #VX C-nodes\n")) << table.out;
    EXPECT_TRUE(holds(table.out, "        2048\n")) << table.out;
    const CommandResult raw = run(QW_QRES_PATH, {"-r", "-R", id});
    EXPECT_TRUE(holds(raw.out, "!2048!")) << raw.out;
    EXPECT_TRUE(holds(raw.out, "!4!" + bp + ",")) << raw.out;

    // -B selects by base partition: one of the reservation's, all of them,
    // or one it does not hold.
    const CommandResult by_bp = run(QW_QRES_PATH, {"-l", "-B", bp});
    EXPECT_EQ(by_bp.code, 0) << by_bp.err;
    EXPECT_TRUE(holds(by_bp.out, "               ID: " + id + "\n")) << by_bp.out << by_bp.err;
    const CommandResult by_all = run(QW_QRES_PATH, {"-B", "all"});
    EXPECT_TRUE(holds(by_all.out, "        2048\n")) << by_all.out << by_all.err;
    const CommandResult none = run(QW_QRES_PATH, {"-B", "no-such-bp"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_TRUE(holds(none.out, "There is currently no reservation status to report.")) << none.out << none.err;
    const CommandResult bare = run(QW_QRES_PATH, {"-B"});
    EXPECT_EQ(bare.code, 1);
    EXPECT_TRUE(holds(bare.out + bare.err, "2512-877 A base_partition_list was not specified.")) << bare.out << bare.err;
    const CommandResult mixed = run(QW_QRES_PATH, {"-B", bp, "-h", "all"});
    EXPECT_EQ(mixed.code, 1);
    EXPECT_TRUE(holds(mixed.out + mixed.err, "2512-039")) << mixed.out << mixed.err;

    const CommandResult whole = run(QW_MKRES_PATH, {"-t", start, "-d", "30", "-c", "8192"});
    EXPECT_EQ(whole.code, 1) << whole.out << whole.err;
    EXPECT_TRUE(holds(whole.out, "2512-876 The reservation has not been created. qw_make_reservation() returns "
                                 "RESERVATION_RESOURCES_UNAVAILABLE."))
        << whole.out;
    const CommandResult rest = run(QW_MKRES_PATH, {"-t", start, "-d", "30", "-c", "4096"});
    ASSERT_EQ(rest.code, 0) << rest.out << rest.err;
    const std::size_t rb = rest.out.find(head);
    ASSERT_NE(rb, std::string::npos) << rest.out;
    const std::string rest_id =
        rest.out.substr(rb + head.size(), rest.out.find(' ', rb + head.size()) - rb - head.size());

    // qwrmres -B cancels the reservations that hold one of the base
    // partitions, and only those.
    CommandResult removed = run(QW_RMRES_PATH, {"-B", "no-such-bp"});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    road.wait_cm("RES: RemoveReservationCmd: # of reservations to be removed=0.");
    removed = run(QW_RMRES_PATH, {"-B", bp});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_TRUE(holds(removed.out, "The request to remove reservations has been sent to the central manager."))
        << removed.out;
    road.wait_cm("RES: RemoveReservationCmd: # of reservations to be removed=1.");
    const std::string cancelled = "RES: RemoveReservationCmd: Reservation " + id + " is cancelled.";
    EXPECT_TRUE(holds(road.wait_cm(cancelled), cancelled));
    const CommandResult left = run(QW_QRES_PATH, {"-l", "-R", rest_id});
    EXPECT_TRUE(holds(left.out, "Status: WAITING")) << left.out << left.err;
}

// A partition the central manager writes for a step carries an id of its
// own ("QW", the local time as yymmddHHMMSS, a counter from 01 up), which
// the log names; qwstatus -P gives its switches the base partitions and
// dimensions qwstatus -b -l gives the same switches; and qwq -r and -f show
// the step's torus job state, partition state, partition and size.
TEST(TorusRoad, APartitionOfOurOwnIsNamedListedAndShownByItsStep) {
    TorusRoad c;
    const std::time_t before = std::time(nullptr);
    const std::string one = c.submit("one.cmd", "# @ vx_size = 1024\n", 300);
    const std::string two = c.submit("two.cmd", "# @ vx_size = 1024\n", 300);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    for (const std::string& job : {one, two}) {
        const std::string runs = "Step " + job + ".0 enqueued RUNNING";
        ASSERT_TRUE(holds(c.road().wait_cm(runs), runs));
    }
    const std::time_t after = std::time(nullptr);
    std::vector<std::string> ids;
    for (const std::string& job : {one, two}) {
        const std::string id = c.long_field(job + ".0", "Partition Allocated");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, std::regex("QW(\\d{12})(\\d{2})"))) << id;
        std::tm tm{};
        ASSERT_NE(strptime(m[1].str().c_str(), "%y%m%d%H%M%S", &tm), nullptr) << id;
        tm.tm_isdst = -1;
        const std::time_t at = std::mktime(&tm);
        EXPECT_GE(at, before - 1) << id;
        EXPECT_LE(at, after + 1) << id;
        const std::string named = "QW: VX: Step " + job + ".0: assign new partition " + id + " which uses R";
        EXPECT_TRUE(holds(c.road().wait_cm(named), named));
        const std::string assigned = "QW: VX: Step " + job + ".0: assigned partition " + id + "\n";
        EXPECT_TRUE(holds(c.road().wait_cm(assigned), assigned));
        ids.push_back(id);
    }
    // The counter of this central manager's first two partitions.
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return a.substr(14) < b.substr(14);
    });
    EXPECT_EQ(ids[0].substr(14), "01") << ids[0];
    EXPECT_EQ(ids[1].substr(14), "02") << ids[1];

    const std::string partition = c.long_field(one + ".0", "Partition Allocated");
    const std::string listed = c.until(QW_STATUS_PATH, {"-P", partition}, "Partition State: READY");
    const std::size_t list_at = listed.find("  Switch List: \n");
    ASSERT_NE(list_at, std::string::npos) << listed;
    const std::map<std::string, SwitchRecord> own = switches_of(listed.substr(list_at));
    const std::map<std::string, SwitchRecord> machine = switches_of(c.run(QW_STATUS_PATH, {"-b", "-l"}).out);
    ASSERT_FALSE(own.empty()) << listed;
    for (const auto& sw : own) {
        auto at = machine.find(sw.first);
        ASSERT_NE(at, machine.end()) << sw.first;
        EXPECT_FALSE(sw.second.bp.empty()) << sw.first;
        EXPECT_EQ(sw.second.bp, at->second.bp) << sw.first;
        EXPECT_EQ(sw.second.dimension, at->second.dimension) << sw.first;
        EXPECT_EQ(sw.second.state, at->second.state) << sw.first;
    }

    // The control system's job of the step (the name of the step), running
    // on the partition.
    ASSERT_EQ(c.vxctl("job add " + one + ".0 " + partition), 0);
    const std::string raw = c.until(QW_QWQ_PATH, {"-r", "%id", "%VX", "%PT", "%BB", "%BS"}, "!RU!RE!");
    EXPECT_TRUE(holds(raw, "!RU!RE!" + partition + "!1024\n")) << raw;
    // The other step has no job in the control system.
    const std::string other = c.long_field(two + ".0", "Partition Allocated");
    EXPECT_TRUE(holds(raw, "!!RE!" + other + "!1024\n")) << raw;
    const CommandResult f = c.run(QW_QWQ_PATH, {"-f", "%id", "%VX", "%PT", "%BB", "%BS"});
    EXPECT_TRUE(holds(f.out, "VX PT Partition        Size")) << f.out;
    EXPECT_TRUE(holds(f.out, " RU RE " + partition + " 1024")) << f.out;
}

// A kept partition is claimed by the idle step that fits it: a step of
// another size, ahead of it in the queue, gets a new partition elsewhere,
// and the idle step runs on the kept one.
TEST(TorusRoad, AnIdleStepClaimsTheKeptPartitionItFits) {
    TorusRoad c("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n");
    const std::string first = c.submit("first.cmd", "# @ vx_size = 1024\n", 1);
    const std::string first_runs = "Step " + first + ".0 enqueued RUNNING";
    ASSERT_TRUE(holds(c.road().wait_cm(first_runs), first_runs));
    const std::string kept = c.long_field(first + ".0", "Partition Allocated");
    const std::vector<std::string> kept_bps = split_list(c.long_field(first + ".0", "Base Partition List"));
    ASSERT_EQ(kept_bps.size(), 2u) << kept;
    const std::string done = "Job " + first + " has left the queue (Completed).";
    ASSERT_TRUE(holds(c.road().wait_schedd(done), done));

    const std::string big = c.submit("big.cmd", "# @ vx_size = 4096\n", 300);
    const std::string fits = c.submit("fits.cmd", "# @ vx_size = 1024\n", 300);
    for (const std::string& job : {big, fits}) {
        const std::string runs = "Step " + job + ".0 enqueued RUNNING";
        ASSERT_TRUE(holds(c.road().wait_cm(runs), runs));
    }
    const std::string claimed = "reuseWeight of partition " + kept + " is 3\n";
    EXPECT_TRUE(holds(c.road().wait_cm(claimed), claimed));
    EXPECT_EQ(c.long_field(fits + ".0", "Partition Allocated"), kept);
    const std::string big_partition = c.long_field(big + ".0", "Partition Allocated");
    EXPECT_NE(big_partition, kept);
    const std::vector<std::string> big_bps = split_list(c.long_field(big + ".0", "Base Partition List"));
    EXPECT_EQ(big_bps.size(), 8u);
    for (const std::string& bp : kept_bps)
        EXPECT_EQ(std::find(big_bps.begin(), big_bps.end(), bp), big_bps.end()) << bp << " of " << big_partition;
}

// Reads the step's long listing and the partition listing over and over on
// a thread of its own until end(), which answers what the refused ones
// printed.
class ListingsBeside {
public:
    ListingsBeside(TorusRoad& c, const std::string& step)
        : reader_([this, &c, step] {
              while (!stop_) {
                  for (const CommandResult& r :
                       {c.run(QW_QWQ_PATH, {"-l", step}), c.run(QW_STATUS_PATH, {"-P", "all"})})
                      if (r.code != 0) refused_ += r.out + r.err;
              }
          }) {}
    ~ListingsBeside() { end(); }
    std::string end() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        return refused_;
    }

private:
    std::atomic<bool> stop_{false};
    std::string refused_;
    std::thread reader_;
};

// A boot that the control system accepts and then fails: the partition is
// freed and deleted, the step does not stay on it (at once: it goes back
// to idle; after a boot delay, when it was started already: it is
// vacated), and once the fault is gone the step runs on the whole machine:
// no failed partition holds a base partition any more.  Job and partition
// listings are read beside it the whole time: each answers.
TEST(TorusRoad, AFailedBootFreesThePartitionAndTheStepRunsLater) {
    const struct {
        const char* delay;
        const char* says;
    } cases[] = {
        {"0", " returned back to idle queue"},
        {"3", " is vacated and the partition freed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("boot delay ") + k.delay);
        TorusRoad c;
        ASSERT_EQ(c.vxctl(std::string("bootdelay ") + k.delay), 0);
        ASSERT_EQ(c.vxctl("bootfail '*'"), 0);
        const std::string job = c.submit("whole.cmd", "# @ vx_size = 8192\n", 300);
        ASSERT_FALSE(job.empty());
        ListingsBeside beside(c, job + ".0");
        const std::string failed = "failed. Step " + job + ".0" + k.says;
        ASSERT_TRUE(holds(c.road().wait_cm(failed), failed));
        ASSERT_EQ(c.vxctl("bootfail '*' off"), 0);
        ASSERT_EQ(c.vxctl("bootdelay 0"), 0);
        const std::string runs = "Step " + job + ".0 enqueued RUNNING";
        const int times = std::string(k.delay) == "0" ? 1 : 2;
        ASSERT_TRUE(holds(c.road().wait_cm(runs, times), runs));
        const std::string l = c.until(QW_QWQ_PATH, {"-l", job + ".0"}, "VX Partition State: READY");
        EXPECT_EQ(beside.end(), "");
        EXPECT_TRUE(holds(l, "     Size Allocated: 8192\n")) << l;
        const std::string all = c.run(QW_STATUS_PATH, {"-P", "all"}).out;
        EXPECT_EQ(qwtest::count_of(all, "Partition Id: "), 1) << all;
        EXPECT_FALSE(holds(all, "Partition State: ERROR")) << all;
    }
}
