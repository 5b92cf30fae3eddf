// Status files that cannot be written are found by the threads of several
// steps at once: the node mails its administrators once, drains, and a
// resume lets the next error mail again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "core/Startd.h"
#include "steps/StarterTable.h"
#include "config/Keywords.h"
#include "thread/Thread.h"

namespace {

int mails_in(const qwtest::ScratchTree& box) {
    int n = 0;
    while (!qwtest::read_file(box.path("mail." + std::to_string(n))).empty()) ++n;
    return n;
}

}  // namespace

TEST(IoErrorMail, StepsFailingTogetherMailOnceUntilTheNodeIsResumed) {
    qwtest::ScratchTree box("qw_ioerr_test", {});
    // Each mail goes to a file of its own; mkdir makes the numbering safe
    // for mails sent at the same moment.
    const std::string script = box.write(
        "record-mail", "#!/bin/sh\nn=0\nwhile ! mkdir " + box.dir() + "/slot.$n 2>/dev/null; do n=$((n+1)); done\n"
                       "cat > " + box.dir() + "/mail.$n\n");
    ::chmod(script.c_str(), 0755);
    QwCluster cluster;
    cluster.mail_program = script.c_str();
    cluster.administrators.insert(string("root"));
    QwCluster* saved = QwConfig::this_cluster;
    QwConfig::this_cluster = &cluster;
    {
        Startd node(1);
        const int threads_before = Thread::running_threads();
        auto fail_together = [&] {
            std::vector<std::thread> steps;
            for (int i = 0; i < 8; ++i) steps.emplace_back([&] { node.handleIOerror(); });
            for (std::thread& t : steps) t.join();
            // Each failure drains on a thread of its own; all have ended
            // before the node goes.
            EXPECT_TRUE(qwtest::poll_until([&] { return Thread::running_threads() <= threads_before; }, 20000));
        };
        fail_together();
        EXPECT_TRUE(node.starters().flags() & StarterTable::DRAINED);
        ASSERT_TRUE(qwtest::poll_until([&] { return mails_in(box) == 1; }, 20000));
        EXPECT_NE(qwtest::read_file(box.path("mail.0")).find("Error attempting to write a status file"),
                  std::string::npos);

        fail_together();
        EXPECT_EQ(mails_in(box), 1) << "no second mail before the node is resumed";

        node.ioErrorMailSent = 0;  // what the node's resume does
        fail_together();
        EXPECT_TRUE(qwtest::poll_until([&] { return mails_in(box) == 2; }, 20000));
        EXPECT_EQ(mails_in(box), 2);
    }
    QwConfig::this_cluster = saved;
}
