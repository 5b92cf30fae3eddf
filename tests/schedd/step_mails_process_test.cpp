// The mails a step's notification keyword asks for, sent by the scheduling
// daemon through the configured MAIL program on a running cluster: which
// events are mailed for each setting, to whom, with the step's end in the
// text; and a mail program that hangs holds nothing up.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RoadCluster.h"

namespace {

using qwtest::Road;

std::string left(const std::string& job, const char* how) { return "Job " + job + " has left the queue (" + how + ")."; }

// Every mail the recording program got: its arguments, one a line, then
// "--" and its text.
std::vector<std::string> mails_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("mail.", 0) == 0) out.push_back(qwtest::read_file(dir + "/" + e->d_name));
    ::closedir(d);
    return out;
}

// The mails whose subject (the job's name) is name.
std::vector<std::string> mails_of(const std::vector<std::string>& all, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& m : all)
        if (m.rfind("-s\n" + name + "\n", 0) == 0) out.push_back(m);
    return out;
}

std::string program(const qwtest::ScratchTree& tree, const char* name, const std::string& body) {
    const std::string path = tree.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

// One job per setting; the recipients are the owner at the submitting host
// unless notify_user names someone.  Mails go out one after another, so
// once the last job's mail is there every earlier one is too.
TEST(StepMails, EachNotificationSettingMailsItsEvents) {
    qwtest::ScratchTree mail_dir("qw_mails", {"box"});
    const std::string recorder = program(
        mail_dir, "record",
        "f=$(mktemp " + mail_dir.path("box") + "/mail.XXXXXX)\nprintf '%s\\n' \"$@\" > \"$f.t\"\necho -- >> \"$f.t\"\n"
        "cat >> \"$f.t\"\nmv \"$f.t\" \"$f\"\n");
    Road::Options o;
    o.config_extra = "MAIL = " + recorder + "\n";
    Road road(o);
    struct Case {
        const char* name;
        const char* setting;  // empty: the keyword is not given
        const char* program;
        const char* notify_user;
        int mails;
        bool start_mail, end_mail;
    } cases[] = {
        {"unset", "", "/bin/true", "", 0, false, false},
        {"never", "never", "/bin/true", "", 0, false, false},
        {"start", "start", "/bin/true", "", 1, true, false},
        {"complete", "complete", "/bin/false", "", 1, false, true},
        {"error_ok", "error", "/bin/true", "", 0, false, false},
        {"error_failed", "error", "/bin/false", "", 1, false, true},
        {"always", "always", "/bin/true", "carol dave", 2, true, true},
    };
    std::vector<std::string> jobs;
    for (const Case& c : cases) {
        std::string text = "# @ job_name = " + std::string(c.name) + "\n# @ executable = " + c.program +
                           "\n# @ initialdir = " + road.tree().path("work") + "\n# @ class = small\n";
        if (*c.setting) text += std::string("# @ notification = ") + c.setting + "\n";
        if (*c.notify_user) text += std::string("# @ notify_user = ") + c.notify_user + "\n";
        text += "# @ queue\n";
        const std::string job = road.submit(std::string(c.name) + ".cmd", text);
        ASSERT_FALSE(job.empty()) << c.name;
        road.wait_schedd("Job " + job + " has left the queue");
        jobs.push_back(job);
    }
    const std::string last = road.submit(
        "last.cmd", "# @ job_name = last\n# @ executable = /bin/true\n# @ notification = complete\n# @ initialdir = " +
                        road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(last.empty());
    ASSERT_TRUE(qwtest::poll_until([&] { return mails_of(mails_in(mail_dir.path("box")), "last").size() == 1; },
                                   90000, 100))
        << road.tree().read("log/ScheddLog");
    const std::vector<std::string> all = mails_in(mail_dir.path("box"));
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const std::vector<std::string> got = mails_of(all, c.name);
        ASSERT_EQ(static_cast<int>(got.size()), c.mails) << c.name;
        const std::string step = jobs[i] + ".0";
        int starts = 0, ends = 0;
        for (const std::string& m : got) {
            const std::string args = m.substr(0, m.find("--\n"));
            if (*c.notify_user)
                EXPECT_EQ(args, std::string("-s\n") + c.name + "\ncarol\ndave\n") << c.name;
            else
                EXPECT_NE(args.find("@"), std::string::npos) << c.name << ": " << args;
            EXPECT_NE(m.find("Queuewright Job Step: " + step + "\n"), std::string::npos) << c.name << ": " << m;
            EXPECT_NE(m.find("\tExecutable: " + std::string(c.program) + "\n"), std::string::npos) << m;
            if (m.find("The job step has started.") != std::string::npos) ++starts;
            if (m.find("The job step ended: ") != std::string::npos) {
                ++ends;
                // The step's end: how, its state and exit status.
                const bool failed = std::string(c.program) == "/bin/false";
                EXPECT_NE(m.find(failed ? "The job step ended: completed, state Completed, exit status exit:1."
                                        : "The job step ended: completed, state Completed, exit status exit:0."),
                          std::string::npos)
                    << c.name << ": " << m;
                EXPECT_NE(m.find("Completed at: "), std::string::npos) << m;
                EXPECT_NE(m.find("Real Time:"), std::string::npos) << m;
            }
        }
        EXPECT_EQ(starts, c.start_mail ? 1 : 0) << c.name;
        EXPECT_EQ(ends, c.end_mail ? 1 : 0) << c.name;
    }
}

// A mail program that never ends is killed after its bound; the daemon
// went on meanwhile: the job ended, and the next one ran too.
TEST(StepMails, AMailProgramThatHangsIsKilledAndTheJobsEnd) {
    qwtest::ScratchTree mail_dir("qw_mails", {});
    const std::string hangs = program(mail_dir, "hangs", "touch " + mail_dir.path("called") + "\nexec sleep 600\n");
    Road::Options o;
    o.config_extra = "MAIL = " + hangs + "\n";
    Road road(o);
    const std::string first = road.submit(
        "first.cmd", "# @ executable = /bin/true\n# @ notification = always\n# @ initialdir = " +
                         road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(first.empty());
    road.wait_schedd(left(first, "Completed"));
    const std::string second = road.submit("second.cmd", road.plain_job("/bin/true"));
    ASSERT_FALSE(second.empty());
    road.wait_schedd(left(second, "Completed"));
    // The start mail's program, then the end mail's, each killed.
    const std::string log = road.wait_schedd(hangs + " did not end within", 2, 60000);
    EXPECT_NE(log.find("it was killed."), std::string::npos) << log;
    struct stat st;
    EXPECT_EQ(::stat(mail_dir.path("called").c_str(), &st), 0);
}
