// Mails through the mail program: its arguments and text as it gets them,
// and programs that fail, are missing or do not end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "../../support/ProcessTestUtil.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/LocalMailer.h"
#include "daemon/NetProcess.h"

namespace {

std::string script(qwtest::ScratchTree& tree, const char* name, const std::string& body) {
    const std::string path = tree.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

TEST(LocalMailer, TheProgramGetsSubjectRecipientsAndText) {
    qwtest::ScratchTree tree("qw_mailer", {});
    const std::string prog =
        script(tree, "record", "printf '%s\\n' \"$@\" > " + tree.path("args") + "; cat > " + tree.path("text") + "\n");
    LocalMailer mail(prog);
    mail.initialize(string("root  ops "), string("node1"), string("Queuewright Problem\n"));
    mail.append_line("Step %s failed on \"%s\"\n", "h.1.0", "node1");
    mail.append_line("%s", "a line with $(no expansion) `here`\n");
    EXPECT_EQ(mail.send(), 0);
    EXPECT_EQ(qwtest::read_file(tree.path("args")), "-s\nQueuewright Problem\nroot@node1\nops@node1\n");
    EXPECT_EQ(qwtest::read_file(tree.path("text")),
              "Step h.1.0 failed on \"node1\"\na line with $(no expansion) `here`\n");
}

TEST(LocalMailer, AFailingMissingOrHangingProgramFailsTheSend) {
    qwtest::ScratchTree tree("qw_mailer", {});
    const struct {
        const char* name;
        std::string program;
    } cases[] = {
        {"fails", script(tree, "fails", "exit 3\n")},
        {"missing", tree.path("no-such-program")},
        {"hangs", script(tree, "hangs", "exec sleep 60\n")},
    };
    for (const auto& c : cases) {
        LocalMailer mail(c.program, 500);
        mail.initialize(string("root"), string(), string("subject"));
        mail.append_line("text\n");
        const auto since = std::chrono::steady_clock::now();
        EXPECT_EQ(mail.send(), -1) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(10)) << c.name;
    }
    // Nobody to send to: nothing is run.
    LocalMailer none(script(tree, "never", "touch " + tree.path("ran") + "\n"));
    none.initialize(string(" "), string(), string("subject"));
    EXPECT_EQ(none.send(), -1);
    struct stat st;
    EXPECT_NE(::stat(tree.path("ran").c_str(), &st), 0);
}

// The administrators' mail goes through the configured MAIL
// program to the users of QWRT_ADMIN, with the extra text after the body;
// one addressed to given users goes to them alone.
TEST(LocalMailer, ADaemonsAdministratorMailGoesThroughTheConfiguredProgram) {
    qwtest::ScratchTree tree("qw_mailer", {});
    const std::string prog = script(tree, "record",
                                    "n=$(ls " + tree.path("") + " | grep -c '^mail') ; printf '%s\\n' \"$@\" > " +
                                        tree.path("mail.$n.args") + "; cat > " + tree.path("mail.$n.text") + "\n");
    QwCluster cluster;
    cluster.mail_program = prog.c_str();
    cluster.administrators.insert(string("root"));
    cluster.administrators.insert(string("ops"));
    QwCluster* before = QwConfig::this_cluster;
    QwConfig::this_cluster = &cluster;
    EXPECT_EQ(send_admin_mail(string(), string(), string("Queuewright Problem\n"), string("first line\n"),
                              string("more\n")),
              0);
    EXPECT_EQ(send_admin_mail(string("alice"), string("node1"), string("two"), string("body\n"), string()), 0);
    QwConfig::this_cluster = before;
    EXPECT_EQ(qwtest::read_file(tree.path("mail.0.args")), "-s\nQueuewright Problem\nroot\nops\n");
    EXPECT_EQ(qwtest::read_file(tree.path("mail.0.text")), "first line\n\nmore\n");
    EXPECT_EQ(qwtest::read_file(tree.path("mail.2.args")), "-s\ntwo\nalice@node1\n");
    EXPECT_EQ(qwtest::read_file(tree.path("mail.2.text")), "body\n");
}

// A recipient comes from a user's job command file (notify_user): a word
// the mail program would read as one of its options is no address.
TEST(LocalMailer, AWordThatLooksLikeAnOptionIsNoRecipient) {
    qwtest::ScratchTree tree("qw_mailer", {});
    const std::string prog = script(tree, "record", "printf '%s\\n' \"$@\" > " + tree.path("args") + "\n");
    LocalMailer mail(prog);
    mail.initialize(string("-oQ/tmp/x alice --help"), string(), string("job"));
    mail.append_line("text\n");
    EXPECT_EQ(mail.send(), 0);
    EXPECT_EQ(qwtest::read_file(tree.path("args")), "-s\njob\nalice\n");
    // Nothing but such words: nobody to send to.
    LocalMailer none(prog);
    none.initialize(string("-x"), string(), string("job"));
    EXPECT_EQ(none.send(), -1);
}

// A mail program that hangs is killed with whatever it started.
TEST(LocalMailer, AHangingProgramIsKilledWithItsChildren) {
    qwtest::ScratchTree tree("qw_mailer", {});
    const std::string pid_file = tree.path("child.pid");
    const std::string prog = script(tree, "hangs", "sleep 60 & echo $! > " + pid_file + "; wait\n");
    LocalMailer mail(prog, 1000);
    mail.initialize(string("root"), string(), string("subject"));
    mail.append_line("text\n");
    EXPECT_EQ(mail.send(), -1);
    const int child = std::atoi(qwtest::read_file(pid_file).c_str());
    ASSERT_GT(child, 0);
    // Gone, or a zombie its new parent has not reaped yet.
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            const std::string stat = qwtest::read_file("/proc/" + std::to_string(child) + "/stat");
            const std::size_t paren = stat.rfind(')');
            return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
        },
        10000, 20));
}
