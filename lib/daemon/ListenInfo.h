// Listening sockets of the daemon framework.
//
// A `Socket` is one open socket the framework listens or receives on.  A
// `ListenInfo` describes one listener: its socket, its state word, the
// listener thread and its identity text.  `InetListenInfo` is a TCP (or UDP)
// port, `UnixListenInfo` a Unix-domain socket path.
//
// The state word:
//    1  built; no socket, no thread
//    0  listening: the listener thread runs and may be stopped
//    2  stop asked for: whoever changes the word from 0 to 2 (in one
//       compare_and_swap) is the one who stops the listener, by cancelling
//       its thread or by waking it; every other caller leaves it alone
//    3  the listener thread has ended by itself (its socket failed)
//   -1  the listener could not be set up (no socket, no thread)
// The listener thread can be cancelled only while it waits in accept (or
// receive), so a cancellation never leaves a lock or a half-made connection
// behind.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "util/QwString.h"

class NetProcess;

class Socket {
public:
    enum Kind { STREAM_INET, STREAM_UNIX, DGRAM_INET, DGRAM_UNIX };

    // Takes ownership of fd.
    Socket(int fd, Kind kind);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The descriptor; -1 once closed.
    int fd() const { return fd_.load(); }
    Kind kind() const { return kind_; }
    bool is_stream() const { return kind_ == STREAM_INET || kind_ == STREAM_UNIX; }

    // Closes the descriptor once; later calls do nothing.  Answers 0, or -1
    // with errno.
    virtual int close();
    // Gives the descriptor up without closing it (someone else owns it now);
    // answers it, or -1 when there was none.
    int release() { return fd_.exchange(-1); }
    // Makes a thread blocked on the socket (in accept, recv) come back,
    // without closing the descriptor under it.
    void wake();

    // The local port of a bound internet socket, -1 otherwise.
    int local_port() const;

    // Opens, binds and (for a stream) listens on address:port.  A port of 0
    // takes a free port.  A null or empty address means 127.0.0.1.  Answers
    // the socket, or null with reason set.
    static Socket* open_inet(Kind kind, const char* address, int port, int backlog, string& reason);
    // Opens, binds and (for a stream) listens on the Unix-domain path.  A
    // socket left at the path by an earlier run is removed first; any other
    // kind of file there is never touched and refuses the bind.  The
    // directory that holds the socket must belong to this process's user
    // (or to root) and be writable by nobody else, or the socket is refused:
    // another user could replace the socket there.  The socket file gets
    // exactly the given mode (whatever the umask), before a stream socket
    // listens.  Answers the socket, or null with reason set.
    static Socket* open_unix(Kind kind, const char* path, int backlog, string& reason, unsigned mode);

private:
    std::atomic<int> fd_;
    Kind kind_;
};

// Values of the state word (see above).
constexpr int LISTEN_ACTIVE = 0;
constexpr int LISTEN_BUILT = 1;
constexpr int LISTEN_STOPPING = 2;
constexpr int LISTEN_ENDED = 3;
constexpr int LISTEN_FAILED = -1;

class ListenInfo {
public:
    ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Closes the socket when there is one; the socket object stays.
    virtual void close();
    // The identity text.
    virtual const string& identity();

    // The state word, read atomically.
    int current_state() const { return __atomic_load_n(&state, __ATOMIC_ACQUIRE); }

    Socket* socket_obj;  // null when there is none
    int state;           // the state word; see above
    pthread_t thread_id; // the listener thread, valid once started
    string ident;        // the identity text
    int32_t word;        // 0 when built

    // Framework bookkeeping.
    bool thread_started;  // a listener thread was created (and must be joined)
    bool thread_joined;
    bool datagram;        // receives datagrams instead of accepting connections
    // The process that started the listener; a record that goes away while
    // its listener runs has the process stop it first.
    NetProcess* owner;

protected:
    ~ListenInfo();
};

class InetListenInfo : public ListenInfo {
public:
    InetListenInfo();
    ~InetListenInfo();

    // "port N" when the identity text is still empty.
    const string& identity() override;

    // Stores a copy of name as the service name (null clears it).
    void set_service(const char* name);

    int32_t port;      // the port asked for; 0 when built
    int32_t word2;     // -1 when built
    char* service;     // the service name, null when built
    int32_t word3;     // 0 when built

    // The port the socket is bound to (differs from `port` when port 0 asked
    // for a free one); -1 before the socket is bound.
    int32_t bound_port;
    // The address to bind; empty means 127.0.0.1.
    string address;
};

class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo();
    ~UnixListenInfo();

    int32_t word1;  // 0 when built
    int32_t word2;  // -1 when built
    int32_t word3;  // -1 when built

    // The socket's path; the framework removes the socket file when it
    // stops the listener.
    string path;
    // The socket file's mode; 0 takes the default: a stream socket may be
    // reached by every local user (commands connect there; the daemon
    // decides per request what a user may ask), a datagram socket only by
    // root and the daemon's user.
    unsigned mode;
};

// The default modes of Unix-domain socket files.
constexpr unsigned UNIX_STREAM_SOCKET_MODE = 0777;
constexpr unsigned UNIX_DGRAM_SOCKET_MODE = 0700;
