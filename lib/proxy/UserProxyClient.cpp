/*
 * Starts a child program on two pipes and talks with it through one record stream each way. start
 * has to succeed before any exchange, since the exchanges use the streams without testing them,
 * and wait destroys the streams, so it comes last. Replies arrive as integer flags read by
 * read_flag; file contents go through PipedNetFile or are written here in the same layout. The job
 * and file exchanges answer -1 once the conversation has broken.
 */
#include "proxy/UserProxyClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "model/Step.h"
#include "proxy/Credential.h"
#include "proxy/PipedNetFile.h"
#include "record/Element.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "submit/Submit.h"
#include "thread/Thread.h"

namespace {

// Reads a flag and, when it is 0 (or with_text says so), the text after
// it; then moves to the next record.  1 when the flag was read.
int read_flag(QwStream& s, int& flag, std::string* text, bool text_on_zero) {
    // A flag that cannot be read leaves 0 as the answer. A text that cannot be read leaves *text
    // as it was, and the flag still counts as read.
    s.decode();
    flag = -99;
    if (!s.route(flag)) return 0;
    if (text && text_on_zero && flag == 0) {
        string t;
        if (s.route(t)) *text = t.chars();
    }
    s.skiprecord();
    return 1;
}

}  // namespace

UserProxyClient::UserProxyClient() = default;

UserProxyClient::~UserProxyClient() {
    // wait sets pid_ to -1, so a proxy already reaped is not signalled; kill with -1 would reach
    // every process the caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

int UserProxyClient::start(const std::string& program, const std::vector<std::string>& args, int timeout_s) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return errno;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return err;
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in words, which must not change before execv. Building the
    // array before fork spares the child the memory allocation.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return err;
    }
    if (pid == 0) {
        SignalShield::reset_for_child();
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        // The proxy runs as the user: none of the caller's descriptors (a
        // daemon's journal, its listening sockets) may stay open in it.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    pid_ = pid;
    to_.reset(new QwStream(new FileDesc(in_pipe[1])));
    from_.reset(new QwStream(new FileDesc(out_pipe[0])));
    to_->set_timeout(timeout_s);
    from_->set_timeout(timeout_s);
    to_->encode();
    from_->decode();
    // Success means only that the fork worked. If execv fails, the child exits with 127, which
    // shows as a missing ready flag and as the status from wait.
    return 0;
}

int UserProxyClient::sendCredential(Credential& credential) {
    to_->encode();
    Element* e = &credential;
    return e->route(*to_) && to_->endofrecord(1) ? 1 : 0;
}

int UserProxyClient::readReady(std::string& message) {
    int flag = -1;
    if (!read_flag(*from_, flag, &message, true)) return -1;
    return flag;
}

int UserProxyClient::exchangeJobCommandFile(const std::string& text, Job*& job) {
    job = nullptr;
    int flag = -1;
    if (!read_flag(*from_, flag, nullptr, false)) return -1;
    if (flag == 1) {
        // The contents as PipedNetFile lays a file out.
        bool ok = true;
        std::size_t at = 0;
        to_->encode();
        while (ok && at < text.size()) {
            // A text of 10000 bytes goes as 4096, 4096 and 1808, and the 0 below ends it; an empty
            // text sends just the 0.
            int len = static_cast<int>(std::min<std::size_t>(PipedNetFile::kPieceBytes, text.size() - at));
            ok = to_->route(len) &&
                 xdr_opaque(to_->xdrs(), const_cast<char*>(text.data() + at), static_cast<unsigned>(len));
            at += static_cast<std::size_t>(len);
        }
        int end = 0;
        if (!(ok && to_->route(end) && to_->endofrecord(1))) return -1;
    }
    // Read whether or not the text was sent: a first flag other than 1 skips only the sending.
    if (!read_flag(*from_, flag, nullptr, false)) return -1;
    if (flag != 1) return flag;
    from_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*from_, e) || !e) return -1;
    from_->skiprecord();
    if (e->sub_type() != QW_JOB) {
        Element::discard(e);
        return -1;
    }
    job = static_cast<Job*>(e);
    // A new record starts with a count of 0, so this makes the one reference that the caller must
    // release.
    job->get_ref("UserProxyClient::exchangeJobCommandFile");
    return 1;
}

int UserProxyClient::sendFileLists(Vector<string>* read, Vector<string>* write, Vector<string>* remove) {
    to_->encode();
    // A null list leaves no trace in the record, so the proxy has to know by other means which
    // lists to expect.
    for (Vector<string>* list : {read, write, remove})
        if (list && !list->route(*to_)) return 0;
    return to_->endofrecord(1) ? 1 : 0;
}

int UserProxyClient::receiveFile(int fd) {
    int flag = -1;
    if (!read_flag(*from_, flag, nullptr, false)) return -1;
    if (flag != 1) return 0;
    PipedNetFile file(fd, from_.get(), to_.get(), string("file from the proxy"));
    try {
        file.receiveFile();
    } catch (QwError* e) {
        const int severity = e->severity();
        delete e;
        if (severity == 1) return -1;
    }
    from_->skiprecord();
    return 1;
}

int UserProxyClient::sendFile(int fd, int& ack, std::string& message) {
    int flag = -1;
    if (!read_flag(*from_, flag, nullptr, false)) return -1;
    if (flag == 1) {
        PipedNetFile file(fd, from_.get(), to_.get(), string("file for the proxy"));
        try {
            file.sendFile();
        } catch (QwError* e) {
            // After severity 0 the -1 mark has ended the record and the stream is in step, so the
            // acknowledgement can still be read.
            const int severity = e->severity();
            delete e;
            if (severity == 1) return -1;
        }
    }
    message.clear();
    if (!read_flag(*from_, ack, &message, true)) return -1;
    return flag;
}

int UserProxyClient::readFinal(int& ack, std::string& message) {
    message.clear();
    return read_flag(*from_, ack, &message, true);
}

int UserProxyClient::wait() {
    // Closing the pipes first gives a proxy that is still reading its end of input; waiting with
    // them open could block forever.
    to_.reset();
    from_.reset();
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return -1;
        }
    }
    pid_ = -1;
    // An exit code comes back unchanged; a proxy ended by SIGKILL gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
