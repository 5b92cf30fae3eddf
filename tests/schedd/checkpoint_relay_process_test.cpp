// A running step's checkpoint updates on their way from its node through
// the scheduling daemon to the central manager: qwq shows the step
// checkpointing (CK, its start time in the long listing) while the
// checkpoint runs and running again once it ended, the scheduling daemon
// still takes the step's updates after its own restart, and an update for a step that
// does not run there is refused.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdio>
#include <string>

#include "RoadCluster.h"
#include "model/CkptRecords.h"

namespace {

using qwtest::Road;

std::string qwq_with(const std::string& options) {
    FILE* p = ::popen((std::string(QW_QWQ_PATH) + " " + options + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

std::string time_text(int32_t when) {
    const time_t t = when;
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &lt);
    return buf;
}

// The scheduling daemon's answer to one checkpoint update sent as a node
// daemon sends it; -100 when it could not be sent or read.
int send_update(Road& road, const std::string& step, int32_t kind, int32_t start, int32_t end) {
    const int fd = qwtest::authenticated_tcp(road.tree().key_path(), road.schedd_port(), "localhost");
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(20);
    CkptUpdateData* u = new CkptUpdateData;
    u->get_ref(nullptr);
    u->stepId = step.c_str();
    u->kind = kind;
    u->value = start;
    u->endTime = end;
    s.encode();
    int code = 93;
    Element* e = u;
    const bool sent = s.route(code) && e->route(s) && s.endofrecord(1);
    u->rel_ref(nullptr);
    if (!sent) return -100;
    s.decode();
    int ack = -100;
    return s.route(ack) ? ack : -100;
}

// The step's line of the standard listing.
std::string step_line(const std::string& listing, const std::string& step) {
    const std::size_t at = listing.find(step);
    if (at == std::string::npos) return std::string();
    const std::size_t end = listing.find('\n', at);
    return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

TEST(CheckpointRelay, TheCentralManagerAndQwqFollowAStepsCheckpoint) {
    Road::Options o;
    o.config_extra = "CKPTGRID_ENABLEMENT = true\n";
    Road road(o);
    const std::string go = road.tree().path("work/go");
    const std::string script =
        road.tree().write("work/wait.sh", "while [ ! -f " + go + " ]; do sleep 0.1; done\necho done\n");
    const std::string job = road.submit(
        "wait.cmd", "# @ executable = /bin/sh\n# @ arguments = " + script + "\n# @ output = " +
                        road.tree().path("wait.out") + "\n# @ error = " + road.tree().path("wait.err") +
                        "\n# @ initialdir = " + road.tree().path("work") +
                        "\n# @ checkpoint = yes\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    road.wait_cm("QW: Step " + step + ": Running from Schedd");

    // Not running there: refused, nothing reaches the central manager.
    EXPECT_EQ(send_update(road, job + ".7", CkptUpdateData::START, 1000, 0), -1);

    const int32_t start = static_cast<int32_t>(time(nullptr)) - 30;
    ASSERT_EQ(send_update(road, step, CkptUpdateData::START, start, 0), 1);
    std::string shown;
    EXPECT_TRUE(qwtest::poll_until(
        [&] { return step_line(shown = qwq_with(""), step).find(" CK ") != std::string::npos; }, 60000, 200))
        << shown;
    const std::string longer = qwq_with("-l " + step);
    EXPECT_NE(longer.find("Ckpt Start Time: " + time_text(start)), std::string::npos) << longer;

    // The journal carries the checkpoint across a restart of the scheduling
    // daemon, and its end still goes on.
    road.restart_schedd();
    road.wait_schedd("1 step(s) were running.");
    ASSERT_TRUE(road.schedd_listening());
    ASSERT_EQ(send_update(road, step, CkptUpdateData::END, start, start + 20), 1);
    EXPECT_TRUE(qwtest::poll_until(
        [&] { return step_line(shown = qwq_with(""), step).find(" R ") != std::string::npos; }, 60000, 200))
        << shown;

    road.tree().write("work/go", "");
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
    EXPECT_EQ(road.tree().read("wait.out"), "done\n");
}
