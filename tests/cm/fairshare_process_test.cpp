// Fair share on a running central manager, driven by the commands: the
// scheduling daemon's usage tables (153) move the used shares qwfs shows;
// the central manager's own save file brings them back after a kill -9 and
// a restart; qwfs -s saves and qwfs -r restores through the scheduling
// daemon; qwprio changes a waiting step's priority as qwq shows it, and is
// refused on another user's job; qwfavorjob favours and unfavours a step as
// qwq's long listing shows, and is an administrator's.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "CommandRunner.h"
#include "NegotiatorCluster.h"
#include "SchedPeer.h"
#include "model/FairShare.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

using qwtest::CommandResult;

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string me() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

std::string admin_file() {
    return "localhost: type = machine\n"
           "No_Group: type = group\n"
           "alice: type = user\n"
           "\tfair_shares = 40\n"
           "default: type = user\n"
           "\tfair_shares = 10\n"
           "small: type = class\n"
           "\twall_clock_limit = 600\n" +
           host_name() + ": type = machine\n\tmax_starters = 1\n\tclass = small(1)\n";
}

qwtest::NegotiatorCluster::Options options() {
    qwtest::NegotiatorCluster::Options o;
    o.name = "qw_fairshare_test";
    o.schedd_listener = true;
    o.node_daemon = true;
    return o;
}

std::string config(const qwtest::ScratchTree* tree, bool with_admin) {
    std::string c =
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_FAIRSHARE D_JOB\n"
        "SCHEDULER_TYPE = BACKFILL\n"
        "FAIR_SHARE_TOTAL_SHARES = 100\n"
        "FAIR_SHARE_INTERVAL = 1000\n"
        "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 1\n"
        "MACHPRIO = 0 - (LoadAvg)\n"
        "SYSPRIO = 0 - UserUsedShares\n";
    if (tree) c += "SPOOL = " + tree->path("spool") + "\n";
    if (with_admin) c += "QWRT_ADMIN = " + me() + "\n";
    return c;
}

class FairShareCluster : public qwtest::NegotiatorCluster {
public:
    FairShareCluster() : NegotiatorCluster(admin_file(), config(nullptr, true), options()) {
        reconfigure_config(config(&tree(), true));
    }
    CommandResult run(const std::string& program, const std::vector<std::string>& args) {
        return qwtest::run_command(program, args, tree().path("Qwrt_config"), tree().path("execute"));
    }
    CommandResult run_until(const std::string& program, const std::vector<std::string>& args,
                            const std::string& needle) {
        CommandResult r;
        EXPECT_TRUE(qwtest::poll_until(
            [&] {
                r = run(program, args);
                return r.out.find(needle) != std::string::npos;
            },
            60000, 100))
            << needle << "\n" << r.out << r.err << "\n" << log();
        return r;
    }
    // The scheduling daemon of "localhost" sends its usage table (153);
    // answers the central manager's answer (-99 when none came).
    int send_usage(const std::vector<std::pair<std::string, double>>& users, int32_t stamp) {
        std::string reason;
        std::unique_ptr<QwStream> s = signed_stream(reason);
        if (!s) return -99;
        int32_t code = 153;
        string name("localhost");
        FairShareHashtable t("sent");
        for (const auto& u : users) {
            FairShareData* d = new FairShareData(string(u.first.c_str()), u.second, stamp, 0, -1, 0.0);
            t.insert(d->key, d, "test");
        }
        if (!(s->route(code) && s->route(name) && t.routeFastPath(*s, "test") && s->endofrecord(1))) return -99;
        s->decode();
        int32_t ack = -99;
        xdr_int(s->xdrs(), &ack);
        return ack;
    }
};

// The used shares qwfs shows for the user; -1 when it shows no row.
int used_shares(const std::string& listing, const std::string& user) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string name, type;
        int allocated = 0, used = 0;
        if (w >> name >> type >> allocated >> used && name == user && type == "user") return used;
    }
    return -1;
}

// A fair-share save file as qwfs -s writes it: the save time, then one
// record a line, each line's bytes scrambled.
std::string saved_file(const std::string& path, int32_t stamp, const std::vector<std::string>& records) {
    std::string text;
    auto line = [&text](std::string l) {
        for (char& ch : l) ch = static_cast<char>(static_cast<unsigned char>(ch) ^ 0xA5);
        text += l + "\n";
    };
    line(std::to_string(stamp));
    for (const std::string& r : records) line(r);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

int number_of_processors(const std::string& log) {
    static const std::regex re("number_of_processors has been changed from [0-9]+ to ([0-9]+)");
    std::smatch m;
    int n = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        n = std::stoi((*it)[1]);
    return n;
}

}  // namespace

TEST(FairShareProcess, UsageSaveRestartRestorePriorityAndFavour) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    FairShareCluster c;
    const std::string counted = "number_of_processors has been changed from 0 to ";
    ASSERT_NE(c.wait_log(counted, 1, 60000).find(counted), std::string::npos) << c.log();
    const int cpus = number_of_processors(c.log());
    ASSERT_GT(cpus, 0);
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);
    // One share is 1000 h x cpus x 1200 / 100 shares CPU seconds.
    const double share = 12000.0 * cpus;
    const int32_t now = static_cast<int32_t>(::time(nullptr));

    // The daemon's tables move alice's used shares; bob has used nothing.
    ASSERT_EQ(c.send_usage({{"alice", 50.5 * share}, {"bob", 0.0}}, now), 1000) << c.log();
    CommandResult fs = c.run_until(QW_FS_PATH, {}, "alice");
    EXPECT_EQ(fs.code, 0) << fs.err;
    EXPECT_NE(fs.out.find("FAIR_SHARE_TOTAL_SHARES = 100"), std::string::npos) << fs.out;
    EXPECT_NE(fs.out.find("FAIR_SHARE_INTERVAL = 1000 hours"), std::string::npos) << fs.out;
    EXPECT_EQ(used_shares(fs.out, "alice"), 50) << fs.out;
    EXPECT_EQ(used_shares(fs.out, "bob"), 0) << fs.out;
    ASSERT_EQ(c.send_usage({{"alice", 75.5 * share}}, now + 1), 1000);
    fs = c.run(QW_FS_PATH, {"-u", "alice", "carol"});
    EXPECT_EQ(used_shares(fs.out, "alice"), 75) << fs.out;
    EXPECT_EQ(used_shares(fs.out, "carol"), 0) << "a user without usage is listed with none: " << fs.out;
    EXPECT_NE(fs.out.find("alice                user                40          75"), std::string::npos) << fs.out;

    // The central manager's own save file is written with the recalculation;
    // a kill -9 and a restart bring the shares back from it.
    const std::string saved = "fair share data saved in " + c.tree().path("spool") + "/fair_share_data";
    int saves = 0;
    for (std::string text = c.log(); text.find(saved) != std::string::npos; text.erase(0, text.find(saved) + 1))
        ++saves;
    c.wait_log(saved, saves + 2, 30000);
    const std::size_t before_restart = c.log().size();
    ASSERT_TRUE(c.kill_and_restart()) << c.log();
    c.peer->close();
    ASSERT_EQ(c.peer->reset(), 1) << c.log();
    // Once the node's processors are counted again, the saved usage gives
    // the same shares.
    fs = c.run_until(QW_FS_PATH, {}, "alice                user                40          75");
    EXPECT_EQ(used_shares(fs.out, "alice"), 75) << fs.out << c.log();

    // qwfs -s saves into a directory; qwfs -r restores through the daemon.
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);
    // The restarted daemon knows the scheduling daemon is up again.
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            const std::string text = c.log();
            const std::size_t from = text.size() >= before_restart ? before_restart : 0;
            return text.find("Schedd on machine localhost is up", from) != std::string::npos;
        },
        30000, 100))
        << c.log();
    ASSERT_EQ(c.send_usage({{"alice", 75.5 * share}}, now + 2), 1000);
    const std::string dir = c.tree().path("saved");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    CommandResult save = c.run(QW_FS_PATH, {"-s", dir});
    EXPECT_EQ(save.code, 0) << save.out << save.err << c.log();
    std::string file;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind("fair_share_data.", 0) == 0) file = dir + "/" + e->d_name;
        ::closedir(d);
    }
    ASSERT_FALSE(file.empty()) << save.out;
    // A restored file's save time must lie before the central manager's
    // clock: the second it was made has to pass.
    const time_t made = ::time(nullptr);
    ASSERT_TRUE(qwtest::poll_until([made] { return ::time(nullptr) > made; }, 5000, 50));
    c.peer->set_ack(155, 0);
    CommandResult restore = c.run(QW_FS_PATH, {"-r", file});
    EXPECT_EQ(restore.code, 0) << restore.out << c.log();
    EXPECT_NE(restore.out.find("request has been sent to Queuewright"), std::string::npos) << restore.out;
    EXPECT_TRUE(c.peer->wait_order("order 155", 1, 30000)) << c.log();
    fs = c.run_until(QW_FS_PATH, {}, "alice                user                40          75");
    CommandResult bad = c.run(QW_FS_PATH, {"-r", c.tree().path("no-such-file")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("Check the central manager log"), std::string::npos) << bad.out;
    // The save was written aside and renamed: nothing else is left in the
    // directory.
    int entries = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
        ::closedir(d);
    }
    EXPECT_EQ(entries, 1);
    // A restore reads a regular file only, and takes it only when every
    // record is one the daemons would take; anything else is a failure to
    // the requester, and the table stays as it was.  A FIFO is not waited
    // on.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string path;
    } not_taken[] = {
        {"a FIFO", fifo},
        {"usage past the most a record holds", saved_file(dir + "/huge", now, {"alice 0 1e300 0"})},
        {"a word after the numbers", saved_file(dir + "/trailing", now, {"bob 0 5 0", "alice 0 5 0 more"})},
        {"a second usage past the most", saved_file(dir + "/huge_vx", now, {"alice 0 5 1e300"})},
    };
    for (const auto& k : not_taken) {
        SCOPED_TRACE(k.what);
        CommandResult r = c.run(QW_FS_PATH, {"-r", k.path});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.out.find("request has been sent"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Check the central manager log"), std::string::npos) << r.out;
    }
    fs = c.run(QW_FS_PATH, {});
    EXPECT_EQ(used_shares(fs.out, "alice"), 75) << fs.out;

    // qwprio on one of the requester's own waiting steps: its priority, as
    // qwq shows it; on alice's job, once the requester is no administrator,
    // refused with the command's message.
    SchedPeer::JobSpec mine = qwtest::peer_job("localhost.7", {qwtest::peer_step("localhost.7.0")});
    mine.owner = me();
    SchedPeer::JobSpec hers = qwtest::peer_job("localhost.8", {qwtest::peer_step("localhost.8.0")});
    ASSERT_EQ(c.peer->send_jobs({mine, hers}), 1) << c.log();
    const std::string added = "Step localhost.8.0 added to global_steppath.";
    ASSERT_NE(c.wait_log(added, 1, 60000).find(added), std::string::npos) << c.log();
    CommandResult p = c.run(QW_PRIO_PATH, {"-p", "77", "localhost.7.0"});
    EXPECT_EQ(p.code, 0) << p.out;
    EXPECT_NE(p.out.find("Priority command has been sent to the central manager"), std::string::npos) << p.out;
    c.wait_log("Changed priority of step localhost.7.0 to 77", 1, 30000);
    CommandResult q = c.run_until(QW_QWQ_PATH, {"-l", "localhost.7.0"}, "User Priority: 77\n");
    EXPECT_NE(q.out.find("User Priority: 77\n"), std::string::npos) << q.out;

    CommandResult fav = c.run(QW_FAVORJOB_PATH, {"localhost.8.0"});
    EXPECT_EQ(fav.code, 0) << fav.out;
    c.wait_log("Ordered step localhost.8.0", 1, 30000);
    // The favoured step goes ahead of the unfavoured ones in the central
    // manager's queues; qwq's long listing says which one is favoured, and
    // withdrawing the favour shows it no longer.
    q = c.run_until(QW_QWQ_PATH, {"-l", "localhost.8.0"}, "        Favored Job: Yes\n");
    EXPECT_NE(q.out.find("        Favored Job: Yes\n"), std::string::npos) << q.out;
    q = c.run(QW_QWQ_PATH, {"-l", "localhost.7.0"});
    EXPECT_NE(q.out.find("        Favored Job: No\n"), std::string::npos) << q.out;
    fav = c.run(QW_FAVORJOB_PATH, {"-u", "localhost.8.0"});
    EXPECT_EQ(fav.code, 0) << fav.out;
    c.wait_log("Unordered step localhost.8.0", 1, 30000);
    q = c.run_until(QW_QWQ_PATH, {"-l", "localhost.8.0"}, "        Favored Job: No\n");
    EXPECT_NE(q.out.find("        Favored Job: No\n"), std::string::npos) << q.out;
    ASSERT_EQ(c.run(QW_FAVORJOB_PATH, {"localhost.8.0"}).code, 0);
    c.wait_log("Ordered step localhost.8.0", 2, 30000);

    c.reconfigure_config(config(&c.tree(), false));
    // The central manager has read the configuration again once its own
    // check refuses the fair-share query.
    CommandResult notadmin;
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            notadmin = c.run(QW_FS_PATH, {});
            return notadmin.out.find("2512-025") != std::string::npos;
        },
        30000, 100))
        << notadmin.out << c.log();
    EXPECT_EQ(notadmin.code, 1);
    EXPECT_NE(c.run(QW_FAVORJOB_PATH, {"localhost.8.0"}).out.find("2512-025"), std::string::npos);
    CommandResult refused = c.run(QW_PRIO_PATH, {"+5", "localhost.8.0"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.out.find("You are not authorized to issue this command. Only the owner of the job or the "
                               "Queuewright administrator may issue the qwprio command."),
              std::string::npos)
        << refused.out;
    EXPECT_NE(c.log().find("cannot change priority of step localhost.8.0"), std::string::npos);
}
