// The scheduling daemon's side of a conversation with the user proxy
// qwuserproxy: the proxy runs as a child whose standard input and output
// are this object's two record streams.  Each call does one exchange of
// the conversation, in the order the proxy keeps (see the proxy's head
// comment); the exit status is the second half of the proxy's answer.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "stream/Vector.h"
#include "util/QwString.h"

class Credential;
class Job;
class QwStream;

class UserProxyClient {
public:
    UserProxyClient();
    // Kills a proxy that still runs, and reaps it.
    ~UserProxyClient();
    UserProxyClient(const UserProxyClient&) = delete;
    UserProxyClient& operator=(const UserProxyClient&) = delete;

    // Starts program with args (after the program name); 0, or an error
    // number.  timeout_s bounds each read and write of the conversation.
    int start(const std::string& program, const std::vector<std::string>& args, int timeout_s = 60);

    // The proxy's process id; -1 when none runs.
    pid_t pid() const { return pid_; }
    QwStream& to() { return *to_; }
    QwStream& from() { return *from_; }

    // The first stage's credential; 1 when sent.
    int sendCredential(Credential& credential);
    // The proxy's first flag: 1 ready, 0 not (message holds why), -1 when
    // none came.
    int readReady(std::string& message);
    // The job command file: sends text once the proxy is ready for it and
    // answers the job flag (1 with job set, one reference the caller's; 2
    // or 3 without), or -1 when the conversation broke.
    int exchangeJobCommandFile(const std::string& text, Job*& job);
    // The lists of a file operation, each only when not null; 1 when sent.
    int sendFileLists(Vector<string>* read, Vector<string>* write, Vector<string>* remove);
    // One file the proxy sends: 1 with the contents written to fd, 0 when
    // the proxy could not open it, -1 when the conversation broke.
    int receiveFile(int fd);
    // One file for the proxy: its ready flag (1: the contents of fd were
    // sent), then its acknowledgement into ack and message.  Answers the
    // ready flag, or -1 when the conversation broke.
    int sendFile(int fd, int& ack, std::string& message);
    // The final acknowledgement (1, 0 with a message, -1); 1 when read.
    int readFinal(int& ack, std::string& message);
    // Closes the streams and waits for the proxy: its exit status, 128 +
    // the signal for one ended by a signal, -1 when none runs.
    int wait();

private:
    pid_t pid_ = -1;
    std::unique_ptr<QwStream> to_;
    std::unique_ptr<QwStream> from_;
};
