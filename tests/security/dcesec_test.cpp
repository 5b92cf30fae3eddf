// The stand-in DCE security service through its programs and through the
// library's CredDCE, and CredCsvkSec over the Unix groups: credentials that
// are had, expire and are refused; a service that is down or answers
// nonsense is never taken for a yes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstring>
#include <thread>

#include "SecHarness.h"
#include "config/ConfigFile.h"
#include "config/Security.h"
#include "security/CredCsvkSec.h"
#include "security/CredDCE.h"

namespace {

using sectest::DceService;

// Gives each test its own scratch tree, a freshly initialised running service and a cache path at
// which no login has been made yet. The environment is set for the whole process because the tests
// call CredDCE directly, while the login program gets the same places through DceService::env().
class DceServiceTest : public ::testing::Test {
protected:
    DceServiceTest() : tree_("qw_dcesec_test", {"out"}), dce_(tree_.dir()) {
        // login() is handed this path as an argument, and the variable names the same file to this
        // process, so CredDCE::mine() finds what the login program wrote.
        cache_ = tree_.path("cc_root");
        ::setenv("DCESEC_CCACHE", cache_.c_str(), 1);
        ::setenv("DCESEC_DIR", dce_.dir().c_str(), 1);
    }
    // The order matters: dce_ is built from tree_.dir(), and members are destroyed in reverse, so
    // the daemon is stopped before the tree it runs in goes.
    qwtest::ScratchTree tree_;
    DceService dce_;
    std::string cache_;
};

TEST_F(DceServiceTest, LoginGivesCredentialsThatTheLibraryAndTheServerSideSee) {
    // The baseline: without it, the identity seen below could be one left over from elsewhere.
    EXPECT_FALSE(CredDCE::mine().known());
    const auto r = dce_.login("boss", "boss-pw", 3600, cache_);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const CredDCE mine = CredDCE::mine();
    ASSERT_TRUE(mine.known()) << mine.reason().chars();
    EXPECT_STREQ(mine.usersDceName().chars(), "boss");
    // The login asked for 3600 seconds. The lower bound leaves a slow machine 100 seconds to get
    // here, and the upper one holds that a ticket never has more life than was asked for.
    EXPECT_GT(mine.remaining_life(), 3500);
    EXPECT_LE(mine.remaining_life(), 3600);

    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // The server side has only a Unix user name to go by. login() ran with uid -1, that is as this
    // process's user, so this is the name the ticket belongs to. The unqualified string is the
    // project's own class, read through chars(), not std::string.
    const CredDCE peer = CredDCE::of_user(string(pw->pw_name));
    ASSERT_TRUE(peer.known());
    EXPECT_STREQ(peer.usersDceName().chars(), "boss");

    // Membership has three answers: 1 yes, 0 a definite no, -1 cannot tell. qwservices was created
    // without members and gives 0, while an unknown or empty group name gives -1.
    struct Case {
        const char* group;
        int expected;
    } cases[] = {{"qwadmins", 1}, {"staff", 1}, {"qwservices", 0}, {"no_such_group", -1}, {"", -1}};
    for (const Case& c : cases) EXPECT_EQ(peer.userInGroup(string(c.group)), c.expected) << c.group;

    string why;
    // Here a missing group is a definite 0, whereas userInGroup() on the same name gives -1.
    EXPECT_EQ(CredDCE::group_exists(string("qwadmins"), why), 1);
    EXPECT_EQ(CredDCE::group_exists(string("no_such_group"), why), 0);

    // A released credential must answer -1 and not 0: without an identity, nothing is known about
    // membership, even for boss, who is in qwadmins.
    CredDCE released = peer;
    released.release();
    EXPECT_FALSE(released.known());
    EXPECT_EQ(released.userInGroup(string("qwadmins")), -1);

    // A login as another principal replaces the first for the server side.
    ASSERT_EQ(dce_.login("pleb", "pleb-pw", 3600, cache_).code, 0);
    EXPECT_STREQ(CredDCE::of_user(string(pw->pw_name)).usersDceName().chars(), "pleb");
    // pleb is known and is in staff only, so this is a definite 0 and not the -1 of a missing
    // identity.
    EXPECT_EQ(CredDCE::of_user(string(pw->pw_name)).userInDceAdminGroup(string("qwadmins")), 0);

    ASSERT_EQ(dce_.logout(cache_).code, 0);
    EXPECT_FALSE(CredDCE::mine().known());
    EXPECT_FALSE(CredDCE::of_user(string(pw->pw_name)).known());

    // Neither password nor ticket reaches the service's log.
    const std::string log = dce_.log();
    // Finding the login line first shows that the log was really read; on an empty one the search
    // for the password would prove nothing.
    EXPECT_NE(log.find("boss logged in"), std::string::npos) << log;
    EXPECT_EQ(log.find("boss-pw"), std::string::npos) << log;
}

TEST_F(DceServiceTest, RefusedLoginsLeaveNoCredentials) {
    struct Case {
        const char* principal;
        const char* password;
        long lifetime;
    } cases[] = {
        {"boss", "wrong", 3600},        // wrong password
        {"nobody_known", "x", 3600},    // no such principal
        {"boss", "boss-pw", 0},         // no lifetime
        {"boss", "boss-pw", 9999999},   // longer than the service gives
        {"bo ss", "boss-pw", 3600},     // not a name
    };
    // No case is preceded by a good login, so any identity found after one of them could only come
    // from the refused attempt itself.
    for (const Case& c : cases) {
        const auto r = dce_.login(c.principal, c.password, c.lifetime, cache_);
        EXPECT_NE(r.code, 0) << c.principal << " " << c.lifetime;
        EXPECT_FALSE(CredDCE::mine().known()) << c.principal;
    }
}

TEST_F(DceServiceTest, CredentialsExpire) {
    // Whether the credentials are known is not checked right after the login: with one second to
    // live they may already be gone.
    ASSERT_EQ(dce_.login("boss", "boss-pw", 1, cache_).code, 0);
    // Waits for the expiry itself (a second), generously.
    EXPECT_TRUE(qwtest::poll_until([] { return !CredDCE::mine().known(); }, 10000, 100));
    const CredDCE after = CredDCE::mine();
    // An expired ticket has 0 seconds left, not a negative number, and its membership turns to -1
    // although boss is still in qwadmins.
    EXPECT_EQ(after.remaining_life(), 0);
    EXPECT_EQ(after.userInGroup(string("qwadmins")), -1);
    const passwd* pw = ::getpwuid(::getuid());
    EXPECT_FALSE(CredDCE::of_user(string(pw->pw_name)).known());
}

TEST_F(DceServiceTest, AnUnsafeCacheOrATicketOfAnotherUserIsNotBelieved) {
    ASSERT_EQ(dce_.login("boss", "boss-pw", 3600, cache_).code, 0);
    ASSERT_EQ(::chmod(cache_.c_str(), 0644), 0);
    EXPECT_FALSE(CredDCE::mine().known());
    ASSERT_EQ(::chmod(cache_.c_str(), 0600), 0);
    // Believed again without a new login: the ticket stayed good throughout, and only the file's
    // mode decided.
    EXPECT_TRUE(CredDCE::mine().known());

    // The same ticket in a cache of another user's is not that user's.
    constexpr int kNobody = 65534;
    ::chmod(tree_.dir().c_str(), 0755);
    ::chmod(tree_.path("out").c_str(), 0777);
    const std::string stolen = tree_.path("out/cc_nobody");
    ASSERT_EQ(std::system(("cp '" + cache_ + "' '" + stolen + "'").c_str()), 0);
    // Owner and mode are made right for the other user, so that the cache file itself gives no
    // ground for refusal and only the ticket's owner is left. Giving a file away takes root.
    ASSERT_EQ(::chown(stolen.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(stolen.c_str(), 0600), 0);
    const auto r = sectest::run(QW_DCESEC_LOGIN_PATH, {"-s"}, dce_.env(stolen), tree_.path("out"), kNobody);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.err.find("no valid credentials"), std::string::npos) << r.err;
    EXPECT_FALSE(CredDCE::of_user(string("nobody")).known());
}

TEST_F(DceServiceTest, AnUnsafeRegistryIsRefused) {
    // The fixture's daemon has to go first, as each case below starts another one on the same
    // directory.
    dce_.stop();
    const std::string reg = dce_.dir() + "/registry";
    struct Case {
        const char* what;
        const char* path;
        mode_t mode;
    } cases[] = {{"registry readable by others", "registry", 0644}, {"directory writable by others", "", 0777}};
    for (const Case& c : cases) {
        const std::string p = c.path[0] ? dce_.dir() + "/" + c.path : dce_.dir();
        // The old mode is kept and put back after each case. Otherwise the second case would still
        // find the registry at 0644 and could be refused for that instead of for the directory.
        struct stat before {};
        ASSERT_EQ(::stat(p.c_str(), &before), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        const auto r = sectest::run(QW_DCESECD_PATH, {"-d", dce_.dir()}, {}, tree_.path("out"));
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_NE(r.err.find("others may"), std::string::npos) << c.what << ": " << r.err;
        ::chmod(p.c_str(), before.st_mode & 07777);
    }
}

// A service that is down or answers nonsense: no identity, no membership.
TEST_F(DceServiceTest, ServiceDownOrAnsweringNonsenseIsNeverAYes) {
    // The login is made while the service is up, so the cache holds a ticket good for an hour and
    // the service is all that is missing afterwards.
    ASSERT_EQ(dce_.login("boss", "boss-pw", 3600, cache_).code, 0);
    dce_.stop();
    const CredDCE down = CredDCE::mine();
    EXPECT_FALSE(down.known());
    EXPECT_NE(std::string(down.reason().chars()).find("cannot be reached"), std::string::npos) << down.reason().chars();
    EXPECT_EQ(down.userInGroup(string("qwadmins")), -1);

    // A listener of our own in the service's place, with each answer in turn.
    const char* answers[] = {"OK\n", "OK boss\n", "OK boss soon\n", "ERR 7\n", "ERR -99\n", "HELLO\n",
                             "OK 1 2 3 4\n", "", "OK boss 99999999999999999999999\n"};
    // bind() fails on a path that exists, so whatever the stopped service left there is removed
    // first.
    const std::string path = dce_.socket();
    ::unlink(path.c_str());
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is left alone, so the path stays terminated.
    // sun_path is short, about a hundred bytes, so the scratch directory's path must be short too.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 8), 0);
    // In the first round every request gets the answer; in the second the
    // identity is vouched for and only the group questions get it.
    std::atomic<const char*> answer{answers[0]};
    // Atomic because the test thread changes them while the server thread reads them.
    std::atomic<bool> stop{false}, vouch{false};
    // The form of a good identity answer: the principal, then the expiry as seconds since the
    // epoch, here an hour ahead.
    const std::string valid = "OK boss " + std::to_string(::time(nullptr) + 3600) + "\n";
    // Serves one question per connection, then closes. For the empty answer nothing is sent, so
    // the client sees just the end of the stream.
    std::thread server([&] {
        while (!stop) {
            const int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) break;
            char buf[512] = {};
            if (::recv(fd, buf, sizeof buf - 1, 0) < 0) buf[0] = '\0';  // an empty question
            const bool who = std::strncmp(buf, "WHOAMI", 6) == 0 || std::strncmp(buf, "USERCRED", 8) == 0;
            // Reads as (vouch && who) ? valid : answer, so group questions get the nonsense in
            // both rounds.
            const std::string a = vouch && who ? valid : std::string(answer.load());
            const ssize_t sent = ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
            (void)sent;  // a client that went away asks no more
            ::close(fd);
        }
    });
    for (bool v : {false, true}) {
        vouch = v;
        for (const char* a : answers) {
            // Set before the calls that use it; each call waits for its reply, so no question
            // meets the answer of another turn. With "OK boss soon", for example, the first round
            // gives no identity at all; in the second mine() is known, and only the group question
            // fails, with -1.
            answer = a;
            const CredDCE cred = CredDCE::mine();
            EXPECT_EQ(cred.known(), v ? 1 : 0) << a;
            EXPECT_EQ(cred.userInGroup(string("qwadmins")), -1) << a;
            EXPECT_EQ(CredDCE::of_user(string("root")).userInDceAdminGroup(string("qwadmins")), -1) << a;
            string why;
            EXPECT_EQ(CredDCE::group_exists(string("qwadmins"), why), -1) << a;
        }
    }
    // The flag goes up before the shutdown, which wakes the thread out of accept().
    stop = true;
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    // The thread uses this function's locals by reference, so it must end before they do. The
    // ASSERTs above all come before it starts, so none can return while it runs.
    server.join();
}

TEST(CsvkSecGroups, MembershipIsTheUnixGroups) {
    struct Case {
        const char* user;
        const char* group;
        int expected;
    } cases[] = {
        {"root", "root", 1},              // primary group
        {"nobody", "root", 0},            // not a member
        {"root", "qw_no_such_group", -1}, // the group is not there
        {"root", "", -1},                 // no group configured
        {"", "root", -1},                 // no requester
        {"qw_no_such_user", "root", -1},  // an unknown user
    };
    for (const Case& c : cases) {
        const CredCsvkSec cred{string(c.user)};
        EXPECT_EQ(cred.userInSecAdminGroup(string(c.group)), c.expected) << c.user << " in " << c.group;
        // The identity is the name as given, even when it is empty or no such user exists.
        EXPECT_STREQ(cred.usersCsvkSecIdentity().chars(), c.user);
    }
    EXPECT_EQ(CredCsvkSec::group_exists(string("root")), 1);
    EXPECT_EQ(CredCsvkSec::group_exists(string("qw_no_such_group")), 0);
}

}  // namespace

namespace {

// A restart of the service forgets every login; a new one works at once.
TEST_F(DceServiceTest, ARestartLogsEverybodyOut) {
    ASSERT_EQ(dce_.login("boss", "boss-pw", 3600, cache_).code, 0);
    dce_.stop();
    // Something else took the socket's place meanwhile, and went.
    const std::string path = dce_.socket();
    ::unlink(path.c_str());
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 8), 0);
    // Takes a single connection and closes it without a word, so the client below meets a service
    // that hangs up. The shutdown would release the thread if nobody connected.
    std::thread other([lfd] {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd >= 0) ::close(fd);
    });
    EXPECT_FALSE(CredDCE::mine().known());
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    other.join();
    ::unlink(path.c_str());
    dce_.start();
    // The cache file still holds the ticket from before the restart, but the service no longer
    // knows it.
    EXPECT_FALSE(CredDCE::mine().known());
    const auto r = dce_.login("boss", "boss-pw", 3600, cache_);
    EXPECT_EQ(r.code, 0) << r.err << dce_.log();
    EXPECT_TRUE(CredDCE::mine().known()) << CredDCE::mine().reason().chars() << dce_.log();
}

}  // namespace

namespace {

// The one administrator test under each mechanism, in the process that
// asks it (as the daemons do): a yes only for a member, never when the
// answer cannot be had.
TEST_F(DceServiceTest, TheAdministratorTestIsNoWhenItCannotTell) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const string me(pw->pw_name);
    const std::string config = tree_.path("Qwrt_config");
    // Writes the file and reads it into this process. A failing ASSERT leaves only the lambda, not
    // the test.
    auto configure = [&](const std::string& text) {
        tree_.write("Qwrt_config", text);
        ASSERT_EQ(ConfigFile::read(config.c_str()), 1);
    };
    // Puts a listening socket in the real service's place and returns it; the caller has to shut
    // it down and close it. It uses EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    auto garble = [&] {
        dce_.stop();
        ::unlink(dce_.socket().c_str());
        const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, dce_.socket().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(lfd, 8), 0);
        return lfd;
    };

    configure("QWRT_ADMIN = " + std::string(me.chars()) + "\nSEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qwadmins\n");
    EXPECT_EQ(qw_user_is_administrator(me), 0) << "no credentials: the list does not count under DCE";
    ASSERT_EQ(dce_.login("boss", "boss-pw", 3600, cache_).code, 0);
    EXPECT_EQ(qw_user_is_administrator(me), 1);
    EXPECT_EQ(std::string(requester_text(me).chars()), "with DCE id boss");
    configure("SEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qw_no_such_group\n");
    EXPECT_EQ(qw_user_is_administrator(me), 0) << "unknown group";
    configure("SEC_ENABLEMENT = DCE\n");
    EXPECT_EQ(qw_user_is_administrator(me), 0) << "no group";
    configure("DCE_ENABLEMENT = true\nDCE_ADMIN_GROUP = qwadmins\nSEC_ADMIN_GROUP = staff\n");
    EXPECT_EQ(qw_user_is_administrator(me), 1) << "the older switch takes DCE_ADMIN_GROUP";
    // boss is in both qwadmins and staff, so it is the keyword that shows which of the two
    // settings was taken.
    EXPECT_STREQ(security_settings().admin_keyword, "DCE_ADMIN_GROUP");

    // A service that answers every question with nonsense, then none.
    configure("SEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qwadmins\n");
    const int lfd = garble();
    std::thread liar = sectest::lying_service(lfd, "OK 1 1\n");
    EXPECT_EQ(qw_user_is_administrator(me), 0) << "nonsense";
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    liar.join();
    // The socket's file is still there, but nobody listens on it, so the connection is refused.
    EXPECT_EQ(qw_user_is_administrator(me), 0) << "down";

    // CSVKSEC: the Unix group, whatever the list says.
    configure("QWRT_ADMIN = nobody\nSEC_ENABLEMENT = CSVKSEC\nSEC_ADMIN_GROUP = root\n");
    // List and group name different users, so falling back to the list would turn both answers
    // round.
    EXPECT_EQ(qw_user_is_administrator(string("root")), 1);
    EXPECT_EQ(qw_user_is_administrator(string("nobody")), 0);
    EXPECT_EQ(std::string(requester_text(string("nobody"), true).chars()), "with CSVKSEC identity nobody");
    configure("SEC_ENABLEMENT = CSVKSEC\nSEC_ADMIN_GROUP = qw_no_such_group\n");
    EXPECT_EQ(qw_user_is_administrator(string("root")), 0);
    configure("QWRT_ADMIN = nobody\n");
    // With no mechanism set the list alone decides, and root, not being in it, is no
    // administrator.
    EXPECT_EQ(qw_user_is_administrator(string("nobody")), 1);
    EXPECT_EQ(qw_user_is_administrator(string("root")), 0);
}

}  // namespace
