// FileDesc: one open descriptor (a socket, a pipe end, a file).  The object
// owns the descriptor and closes it when it is destroyed.
//
// read and write wait for the descriptor with poll; their time-out is in
// seconds, and a negative time-out (-1) waits as long as it takes.  An
// interrupted call is resumed with the time that is left.  A write goes on
// until every byte is written (or the time-out or an error ends it); a
// peer that has gone away makes it fail with EPIPE rather than raising
// SIGPIPE.  A read answers what one read of the descriptor gives: at least
// one byte, 0 when the peer has closed, or -1 (errno ETIMEDOUT when the
// time-out ran out).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
public:
    explicit FileDesc(int fd);
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    // The descriptor number; -1 once closed.
    int fd() const { return fd_; }

    // Bytes read (1 to len), 0 at end of input, -1 on error or time-out.
    virtual int read(void* buf, unsigned int len, int timeout);
    // len once every byte is written, -1 on error or time-out (the bytes
    // written before then stay written).
    virtual int write(const void* buf, unsigned int len, int timeout);
    // Datagram and socket calls; they do not wait beyond what the
    // descriptor itself does, and resume after an interruption.
    virtual int recvfrom(void* buf, unsigned int len, int flags, struct sockaddr* from,
                         socklen_t* fromlen);
    virtual int send(const void* buf, unsigned int len, int flags);
    virtual int sendto(const void* buf, unsigned int len, int flags, const struct sockaddr* to,
                       socklen_t tolen);
    // Closes the descriptor (once); 0, or -1 with errno.
    virtual int close();

    // A pipe: ends[0] reads what ends[1] writes.  0, or -1 with errno (and
    // both ends null).
    static int pipe(FileDesc* ends[2]);
    // A connected pair of local stream sockets, each end both reading and
    // writing.  0, or -1 with errno (and both ends null).
    static int socketpair(FileDesc* ends[2]);

private:
    int fd_;
    bool is_socket_;
};
