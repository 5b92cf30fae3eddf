/*
 * Runs an external mail program as a child process and feeds it a mail gathered in memory.
 * initialize resets the recipients, subject and body, so it has to come before append_line, which
 * adds to the body; send then uses all three. send writes the body to a temporary file, forks,
 * runs the program with that file as its input, and polls for its end until the time limit.
 * send_admin_mail goes through that whole order for one mail, taking the configured administrators
 * when no recipient is given.
 */
#include "daemon/LocalMailer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"

namespace {

std::string configured_program() {
    // Without a cluster configuration the fixed path is used. A configuration whose mail_program
    // is empty gives an empty string instead, which send refuses.
    QwCluster* c = QwConfig::this_cluster;
    return c ? std::string(c->mail_program.chars()) : std::string("/usr/bin/mail");
}

}  // namespace

LocalMailer::LocalMailer(const std::string& program, int timeout_ms)
    : program_(program.empty() ? configured_program() : program), timeout_ms_(timeout_ms) {}

void LocalMailer::initialize(const string& recipients, const string& host, const string& subject) {
    recipients_.clear();
    const std::string all = recipients.chars();
    // Each round takes the word from at up to the next blank. With host "n1", "ann  bob" gives
    // ann@n1 and bob@n1; the second of the two blanks yields an empty word (end == at), which
    // neither branch takes.
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t blank = all.find_first_of(" \t", at);
        const std::size_t end = blank == std::string::npos ? all.size() : blank;
        if (end > at && all[at] == '-') {
            // A word the mail program would take as an option is no address.
            dprintfx(D_ALWAYS, "LocalMailer: \"%s\" is not an address; it is left out.\n",
                     all.substr(at, end - at).c_str());
        } else if (end > at) {
            std::string name = all.substr(at, end - at);
            if (!host.empty()) name += std::string("@") + host.chars();
            recipients_.push_back(name);
        }
        // After the last word end is all.size(), so this steps past the end and stops the loop.
        at = end + 1;
    }
    subject_ = subject.chars();
    while (!subject_.empty() && (subject_.back() == '\n' || subject_.back() == '\r')) subject_.pop_back();
    body_.clear();
}

void LocalMailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // Formatting uses up an argument list, and the text is formatted twice: first on the copy to
    // learn its length, then on ap to write it.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty result or a formatting error leaves the body as it was.
    if (n > 0) {
        // vsnprintf needs room for its terminating null: for "ab" n is 2, three bytes are set
        // aside, and the resize below drops the null again.
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, ap);
        text.resize(static_cast<std::size_t>(n));
        body_ += text;
    }
    va_end(ap);
}

int LocalMailer::send() {
    if (program_.empty()) {
        dprintfx(D_ALWAYS, "LocalMailer: no mail program is configured; the mail \"%s\" is not sent.\n",
                 subject_.c_str());
        return -1;
    }
    if (recipients_.empty()) {
        dprintfx(D_ALWAYS, "LocalMailer: the mail \"%s\" has no recipients; it is not sent.\n", subject_.c_str());
        return -1;
    }
    if (::access(program_.c_str(), X_OK) != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: the mail program %s cannot be run, errno = %d; the mail \"%s\" is not sent.\n",
                 program_.c_str(), errno, subject_.c_str());
        return -1;
    }
    // The body goes through an unlinked file: a program that does not read
    // its input cannot block the daemon on a full pipe.
    char path[] = "/tmp/qwrt_mail.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "LocalMailer: cannot make the mail's text file, errno = %d\n", errno);
        return -1;
    }
    ::unlink(path);
    std::size_t done = 0;
    // write may take only part of the text, so done counts what has gone and the next round
    // continues there. An empty body skips the loop and leaves an empty file.
    while (done < body_.size()) {
        const ssize_t w = ::write(fd, body_.data() + done, body_.size() - done);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            dprintfx(D_ALWAYS, "LocalMailer: cannot write the mail's text, errno = %d\n", errno);
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(w);
    }
    ::lseek(fd, 0, SEEK_SET);
    std::vector<std::string> args{program_, "-s", subject_};
    args.insert(args.end(), recipients_.begin(), recipients_.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between here and execv.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        dprintfx(D_ALWAYS, "LocalMailer: cannot start %s, errno = %d\n", program_.c_str(), errno);
        ::close(fd);
        return -1;
    }
    if (pid == 0) {
        // A group of its own, so that what it starts is ended with it.
        ::setpgid(0, 0);
        ::dup2(fd, 0);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Descriptors 3 to 1023 are closed so that the mail program does not hold the daemon's
        // sockets and files open.
        for (int i = 3; i < 1024; ++i) ::close(i);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(fd);
    // The steady clock keeps the limit right when the system's time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    int status = 0;
    for (;;) {
        // WNOHANG returns at once while the child still runs, so the deadline below is looked at
        // about every 10 ms.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            // The daemon's reaper took it first: its end is not known.
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            dprintfx(D_ALWAYS, "LocalMailer: %s did not end within %d ms; it was killed.\n", program_.c_str(),
                     timeout_ms_);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A program that execv could not start also ends up here, through the child's exit code 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: %s failed (wait status 0x%x); the mail \"%s\" may not have been sent.\n",
                 program_.c_str(), status, subject_.c_str());
        return -1;
    }
    return 0;
}

string admin_recipients() {
    string out;
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return out;
    for (int i = 0; i < c->administrators.size(); ++i) out += c->administrators[i] + " ";
    return out;
}

int send_admin_mail(const string& to, const string& from, const string& subject, const string& body,
                    const string& extra) {
    LocalMailer mail;
    mail.initialize(to.empty() ? admin_recipients() : to, from, subject);
    // The body is passed as an argument and not as the format, so a percent sign in it stays plain
    // text.
    mail.append_line("%s", body.chars());
    if (!extra.empty()) mail.append_line("\n%s", extra.chars());
    return mail.send();
}
