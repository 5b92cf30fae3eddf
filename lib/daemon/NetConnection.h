// One connection (or one datagram) that the daemon framework serves.
//
// A connection thread is started for every accepted connection.  It first
// validates the peer (see NetProcess.h for the places a listener keeps for
// peers in validation and for validated ones):
//   - TCP: the mutual handshake with the cluster key (peer_auth_accept);
//     the peer's host must be one the daemon knows (knownPeerHost);
//   - Unix-domain socket: the kernel tells who the peer process is
//     (SO_PEERCRED); the peer is on this host.
// Then it serves requests one after the other: it reads the command code
// (the first integer of a request record), finds the code's entry in the
// command table, logs "@@@ " and the registered name, and calls the entry's
// run function with the peer's machine record while holding the process's
// configuration lock shared.  A peer that fails validation, or for which no
// machine record can be had, is closed at once, before any of its bytes is
// read as a request.  An answer of 1 lets the connection carry a further
// request and anything else closes it.  A peer on a Unix-domain socket that is neither
// root nor the daemon's own user is served only the codes its command table
// opens to local users (queries, administration that checks its sender);
// any other code closes its connection with a log line, as soon as the
// code has come and before the rest of its record is read.  An allocation
// that fails while a request is read or served ends that connection only.  The end-of-transmission code (0)
// ends the connection quietly; a code without an entry is logged and ends
// it.
//
// Every read and write has a time-out: the idle time-out while waiting for
// the next request, the read time-out for the rest of a request once it has
// begun, so a stalled peer cannot keep a thread for ever; the idle time-out
// is bounded by MAX_IDLE_TIMEOUT_S whatever the settings say.  A request
// record is read whole (at most max_request_bytes, or the larger limit the
// command table gives its code, a job list's; and only while the
// process-wide budget of buffered request bytes allows) before its handler
// runs (RecordFileDesc), so a slow or vanishing peer is dropped before any
// handler, lock or control lock is involved.  A truncated or garbled request
// ends its connection with a log line; the daemon goes on serving the
// others.
//
// A NetConnection is the context the run function receives (its third
// argument), so handlers can see who they are serving.
//
// Datagrams: a datagram carries one request (the command code and its
// records, in the record stream's framing); the run function's answer is
// not sent anywhere.  On a Unix-domain datagram socket the kernel names the
// sender (SCM_CREDENTIALS).  A UDP datagram carries, before the request, the
// sending host's name, the time it was sent and a tag made with the cluster
// key:
//     tag (32) | time (8, seconds since the epoch, big-endian) |
//     host length (1, 1..255) | host | request
//     tag = HMAC(key, "qw-dgram-v1" | time | host length | host | request)
// and is served only when the tag is right, the time lies within
// DGRAM_MAX_SKEW_S of the receiver's clock and the host is one the daemon
// knows (knownPeerHost).  (A copy replayed within that window is not
// detected.)  A datagram that fails validation is dropped with a log line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "daemon/ListenInfo.h"
#include "security/PeerCred.h"
#include "stream/FileDesc.h"
#include "util/QwString.h"

class ClusterKey;
class Machine;
class NetProcess;
class QwStream;

// The longest a validated connection waits for its next request.
constexpr int MAX_IDLE_TIMEOUT_S = 600;

// The largest datagram the framework receives.
constexpr int DGRAM_MAX_BYTES = 65507;
// How far the time in a UDP datagram may lie from the receiver's clock.
constexpr int DGRAM_MAX_SKEW_S = 60;
// The text that starts the material of a datagram tag.
extern const char DGRAM_TAG_CONTEXT[];  // "qw-dgram-v1"

class NetConnection : public Socket {
public:
    // The connection fd (accepted on a listener of the given kind).  The
    // stream that serves it owns the descriptor; this object only keeps its
    // number so that a shutdown can wake a thread waiting on it.
    NetConnection(NetProcess* process, int fd, Kind kind, const string& listener,
                  ListenInfo* info = nullptr);
    ~NetConnection() override;

    // Serves the connection until it ends (see the top of this file).
    void serve();

    NetProcess* process() const { return process_; }
    // The listener's identity text.
    const string& listener() const { return listener_; }
    // Filled by validation: the authenticated peer host (TCP) or this
    // host's name (Unix socket); empty when validation failed.
    string peer_host;
    // Unix-domain peers: the peer process as the kernel reports it.
    PeerCred peer_cred;
    bool has_peer_cred = false;
    // 1 once the peer passed validation.
    int validated = 0;
    // A text naming the peer for log lines.
    string peer_text;

    // The connection the calling thread is serving; null on other threads.
    static NetConnection* current();

    // The peer's address without its port, for the summaries of refused
    // connections ("local" on a Unix-domain socket).
    string peer_address;

    // Framework bookkeeping, under the process's connection lock.
    bool busy = false;         // running a request (not waiting for one)
    ListenInfo* listen_info = nullptr;  // the listener it came in on
    bool handshaking = true;   // not yet through validation
    bool evicted = false;      // pushed out of its listener's handshake places
    bool queued = false;       // accepted, waiting for a place of its listener
    std::uint64_t serial = 0;  // order of acceptance

    // Gives up the descriptor number (the stream closes the descriptor).
    void release_fd();

private:
    NetProcess* process_;
    string listener_;
};

// The bytes of one request record as RecordFileDesc gathers them.  A
// record of up to 64 KiB lies in a buffer that the connection keeps; a
// longer one lies in pages mapped for it alone, taken from the system only
// as the bytes come and given back as soon as the record is dropped, so
// the memory that records take is the memory they are charged for, however
// many connections came and went.
class RecordBuffer {
public:
    static constexpr std::size_t SMALL_MAX = 64 * 1024;

    RecordBuffer() = default;
    ~RecordBuffer();
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;

    // Appends n bytes of a record that may come to `most` bytes; throws
    // std::bad_alloc when no memory is to be had.
    void append(const uint8_t* from, std::size_t n, std::size_t most = 0);
    // Drops the bytes (and the pages of a long record).
    void clear();
    const uint8_t* data() const { return map_ ? map_ : small_.data(); }
    std::size_t size() const { return size_; }
    // Bytes mapped for a long record now (0 for a short one).
    std::size_t mapped() const { return map_cap_; }

private:
    std::vector<uint8_t> small_;
    uint8_t* map_ = nullptr;
    std::size_t map_cap_ = 0;
    std::size_t size_ = 0;
};

// The descriptor of a served connection.  It hands its reader (the
// connection's stream) one whole record at a time: a record is first read
// completely off the socket, at most `max_record` bytes of it (fragment
// headers included) and within the record time-out once its first byte has
// come, and only then given out; the buffers grow with the bytes that come
// (a few KiB to start with), never ahead of them, so a handler that reads its request never
// waits for a slow peer (while holding the control lock, say), and the
// stream never reads past the end of a record.  Writes go straight to the
// socket.  A read that finds the buffer empty fetches the next record with
// its time-out for both waits.
//
// A screen, when set, sees a request record's command code (its first integer) as
// soon as those four bytes have come, before any more of the record is
// read: it answers 0 to refuse the record (fetch_record then answers
// FETCH_REFUSED and reads nothing more of it), or the most bytes a record of
// that code may hold, which takes the place of max_record for it.
class RecordFileDesc : public FileDesc {
public:
    enum Fetch {
        FETCH_OK = 1,        // a whole record is buffered
        FETCH_END = 0,       // the peer closed before the record's first byte
        FETCH_IDLE = -1,     // no byte came within the first time-out
        FETCH_BROKEN = -2,   // the peer closed inside the record
        FETCH_SLOW = -3,     // the record did not come whole within its time-out
        FETCH_TOO_LONG = -4, // the record is longer than max_record
        FETCH_ERROR = -5,    // the socket failed
        FETCH_NO_ROOM = -6,  // the process's budget of buffered bytes is spent
        FETCH_REFUSED = -7   // the screen refused the record's command code
    };

    using Screen = std::function<std::size_t(int32_t code)>;

    // The budget of request bytes that all connections of the process may
    // hold buffered at one time (records being read and records being
    // served); a record that would go beyond it is refused.  0: no budget.
    static void set_buffer_budget(std::size_t bytes);
    static std::size_t buffer_budget();
    // Bytes buffered now by all RecordFileDescs.
    static std::size_t buffered_total();

    RecordFileDesc(int fd, std::size_t max_record);
    ~RecordFileDesc() override;

    // Sets the screen (see above); ceiling is the most any code may be
    // given, the bound of a record's first fragment while its code is not
    // yet known.
    void set_screen(Screen screen, std::size_t ceiling);
    // The command code the screen saw last.
    int32_t screened_code() const { return code_; }

    // Reads the next record into the buffer: waits at most first_timeout_s
    // seconds for its first byte, then at most record_timeout_s seconds for
    // the rest.  Whatever was still buffered is dropped first.  With screen
    // the record is the start of a request, and the screen (when set) sees
    // its command code; the further records of a request are not screened.
    int fetch_record(int first_timeout_s, int record_timeout_s, bool screen = false);
    // Bytes of the current record not yet handed out.
    std::size_t buffered() const { return ready_.size() - ready_pos_; }

    int read(void* buf, unsigned int len, int timeout) override;

    // A text for a fetch result, for log lines.
    static const char* fetch_text(int result);

private:
    // Reads more bytes off the socket; FileDesc::read's result.
    int fill(int timeout_s);
    std::size_t raw_avail() const { return raw_end_ - raw_pos_; }
    // Takes n more bytes of the budget for the current record; false when
    // the budget has no room for them.
    bool charge(std::size_t n);
    void release_charge();
    void drop_record();
    int fetch(int first_timeout_s, int record_timeout_s, bool screen);

    std::size_t max_record_;
    std::size_t charged_ = 0;
    Screen screen_;
    std::size_t ceiling_ = 0;
    int32_t code_ = 0;
    std::vector<uint8_t> raw_;
    std::size_t raw_pos_ = 0;
    std::size_t raw_end_ = 0;
    RecordBuffer ready_;
    std::size_t ready_pos_ = 0;
};

// A descriptor over memory: reads take the bytes it was given, writes are
// kept in a buffer of their own.  It is what a datagram's request is read
// from, and what a datagram is encoded into.
class MemoryFileDesc : public FileDesc {
public:
    MemoryFileDesc();
    MemoryFileDesc(const void* bytes, std::size_t n);

    int read(void* buf, unsigned int len, int timeout) override;
    int write(const void* buf, unsigned int len, int timeout) override;

    const std::vector<uint8_t>& written() const { return out_; }

private:
    std::vector<uint8_t> in_;
    std::size_t pos_ = 0;
    std::vector<uint8_t> out_;
};

// Serves one datagram's request (see the top of this file) received on a
// listener of the process; `machine` is the sender's machine record, or
// the validation-failure marker, in which case the datagram is dropped.
// A datagram from a local sender names its uid (local_uid), and is served
// under the same rule as a Unix-domain connection; -1 for a UDP datagram.
void serve_datagram(NetProcess* process, const string& listener, const void* bytes, std::size_t n,
                    Machine* machine, const string& sender, long local_uid = -1);

// Builds a UDP datagram sent by host for the request bytes (the encoded
// request: command code and records in the record stream's framing) at the
// time `now`.  Answers 1, or 0 when no key is loaded, the host name is not
// acceptable or the datagram would be too long.
int make_dgram(const ClusterKey& key, std::int64_t now, const char* host, const void* request,
               std::size_t n, std::vector<uint8_t>& out);
// Checks a received UDP datagram against the key and the time `now`; on
// success answers 1, sets host to the sender's name and points *request and
// *n at the request bytes inside the datagram.  0 with reason set otherwise.
int check_dgram(const ClusterKey& key, std::int64_t now, const void* datagram, std::size_t len,
                string& host, const uint8_t** request, std::size_t* n, string& reason);
// Encodes a request (the code, then whatever fill writes) into the record
// stream's framing, as a datagram carries it.  Answers 1, or 0 when fill
// answered 0.
int encode_request(int32_t code, int (*fill)(QwStream&, void*), void* arg, std::vector<uint8_t>& out);
