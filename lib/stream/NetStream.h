// Streams.
//
// NetStream holds an XDR handle and its direction and routes single items
// through it.  NetRecordStream carries the bytes over a FileDesc as
// records: a record is a run of fragments, each a 4-byte big-endian header
// (the top bit set on a record's last fragment, the low 31 bits the
// fragment's length) followed by that many bytes.  QwStream is the stream
// that requests and their records travel on; besides its direction it keeps
// the settings that lists read and write while they route themselves, and
// the route-flag word of the request.
//
// Writing: items are gathered into fragments; endofrecord ends the record
// (and sends it at once when asked to flush).  A stream must end and flush
// its record before it turns round to read the answer, or the peer never
// sees it.
//
// Reading: the first item read opens the next record.  Reads never go past
// the end of the record: once its last fragment is used up they fail until
// skiprecord moves on to the next record.  skiprecord also throws away what
// is left of a record that was not read to its end.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/FileDesc.h"
#include "stream/Xdr.h"
#include "util/QwString.h"

class NetStream {
public:
    NetStream();
    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // A stream is posted by nothing.
    virtual void post_ready() {}

    XDR* xdrs() { return &xdr_; }
    xdr_op direction() const { return xdr_.x_op; }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }

    // Each routes one item in the stream's direction: 1, or 0 on failure.
    int route(int& value);
    int route(unsigned int& value);
    int route(int64_t& value);
    // Length, text, padding.  A received text is refused when it is longer
    // than the stream's byte limit or holds a zero byte; the string is then
    // left as it was.
    int route(string& text);

protected:
    XDR xdr_;
};

class NetRecordStream : public NetStream {
public:
    // Payload bytes gathered before a fragment is sent on.
    static constexpr std::size_t FRAGMENT_SIZE = 8192;

    // A stream without a descriptor.
    NetRecordStream();
    // A stream over fd, which it owns from then on (null: none).
    explicit NetRecordStream(FileDesc* fd);
    ~NetRecordStream() override;

    // The descriptor number; -1 without a FileDesc.
    virtual int get_fd();
    // Forward to the FileDesc, waiting without a time-out; -1 without one.
    virtual int read(void* buf, unsigned int len);
    // Receives into the peer-address slot given by set_peer.
    virtual int recvfrom(void* buf, unsigned int len);
    virtual int write(void* buf, unsigned int len);
    virtual int send(void* buf, unsigned int len);
    // Sends to the peer address given by set_peer.
    virtual int sendto(void* buf, unsigned int len);

    FileDesc* file_desc() const { return fd_; }

    // The peer's address for datagram use; the caller keeps the storage,
    // which recvfrom fills (len is its size).
    void set_peer(struct sockaddr* addr, socklen_t len) {
        peer_addr_ = addr;
        peer_addr_len_ = len;
    }
    struct sockaddr* peer_addr() const { return peer_addr_; }
    socklen_t peer_addr_len() const { return peer_addr_len_; }

    // Time-out in seconds for the record layer's reads and writes; -1 (the
    // default) waits as long as it takes.
    int timeout() const { return timeout_; }
    void set_timeout(int seconds) { timeout_ = seconds; }

    // Ends the record being written.  With flush (or when enough is
    // gathered) everything gathered is sent now; otherwise it goes with
    // what follows.  1, or 0 when sending failed: after a failed send the
    // stream writes nothing more.
    int endofrecord(int flush);
    // While held, writing gathers into memory however much it takes and
    // sends nothing until an endofrecord that flushes (or the first write
    // once the hold is lifted): for encoding under a lock that must not be
    // kept across a slow peer.
    void hold_sends(bool held) { sends_held_ = held; }
    // Moves past the rest of the record being read.  Between records it
    // does nothing.  1, or 0 when the input ended or failed first.
    int skiprecord();

private:
    // The stream's bytes as an XDR source and sink.  Its windows lie on the
    // stream's buffers: the write window on the room left in the open
    // fragment, the read window on the unread bytes of the current record
    // (in rec_, or in raw_ up to the end of the fragment).
    class RecordIo : public XdrIo {
    public:
        explicit RecordIo(NetRecordStream* s) : s_(s) {}
        int put_bytes(const void* src, std::size_t n) override { return s_->put_bytes(src, n); }
        int get_bytes(void* dst, std::size_t n) override { return s_->get_bytes(dst, n); }
        int has_remaining(std::uint64_t n) override {
            if (static_cast<std::uint64_t>(rend_ - rpos_) >= n) return 1;
            return s_->has_remaining(n);
        }

        uint8_t* write_pos() const { return wpos_; }
        void set_write_window(uint8_t* pos, uint8_t* end) {
            wpos_ = pos;
            wend_ = end;
        }
        const uint8_t* read_pos() const { return rpos_; }
        void set_read_window(const uint8_t* pos, const uint8_t* end) {
            rpos_ = pos;
            rend_ = end;
        }

    private:
        NetRecordStream* s_;
    };

    int put_bytes(const void* src, std::size_t n);
    int get_bytes(void* dst, std::size_t n);
    int has_remaining(std::uint64_t n);
    void start_fragment();
    void finish_fragment(bool last);
    int send_gathered();
    std::size_t payload() const;
    // Folds what the write window took into out_len_ and closes it; opens it
    // on the room left in the open fragment.
    void settle_write();
    void open_write_window();
    // Folds what the read window took into rec_pos_ (or raw_pos_ and
    // frag_left_) and closes it; opens it on the unread record bytes.
    void settle_read();
    void open_read_window();
    int load(std::uint64_t want);
    int fill_raw();
    int read_header();
    std::size_t unread() const { return rec_.size() - rec_pos_; }

    FileDesc* fd_;
    struct sockaddr* peer_addr_;
    socklen_t peer_addr_len_;
    int timeout_;
    RecordIo io_;

    // Writing.
    std::vector<uint8_t> out_;  // finished fragments, then the open one (out_len_ bytes used)
    std::size_t out_len_;
    std::size_t frag_start_;    // where the open fragment's header goes
    bool out_failed_;
    bool sends_held_ = false;

    // Reading.
    std::vector<uint8_t> raw_;  // bytes as read from the descriptor
    std::size_t raw_pos_;
    std::size_t raw_end_;
    std::vector<uint8_t> rec_;  // record bytes taken from raw_, headers removed
    std::size_t rec_pos_;
    uint32_t frag_left_;        // bytes of the current fragment still in raw_ or unread
    bool in_record_;            // a record has been opened and not yet skipped
    bool last_frag_;            // the current fragment ends its record
    bool window_on_raw_;        // the read window lies in raw_ (else in rec_)
};

class QwStream : public NetRecordStream {
public:
    QwStream();
    explicit QwStream(FileDesc* fd);
    ~QwStream() override;

    // How a receiving list treats its elements: 0 replace, 1 merge by key,
    // anything else append.
    int list_update_mode() const { return list_update_mode_; }
    void set_list_update_mode(int mode) { list_update_mode_ = mode; }
    // What encoding lists send as their ownership and auxiliary flags: 0
    // sends 0, 2 the list's own flag, anything else 1.
    int ownership_setting() const { return ownership_setting_; }
    void set_ownership_setting(int value) { ownership_setting_ = value; }
    int auxiliary_setting() const { return auxiliary_setting_; }
    void set_auxiliary_setting(int value) { auxiliary_setting_ = value; }

    // The route-flag word of the request on this stream.
    uint32_t route_flag() const { return route_flag_; }
    void set_route_flag(uint32_t word) { route_flag_ = word; }
    // One word of origin (bits 28-31), destination (bits 24-27) and
    // command code (bits 0-23); each keeps only its low bits.
    static uint32_t pack_route_flag(int32_t origin, int32_t destination, int32_t code) {
        return ((static_cast<uint32_t>(origin) & 0xFu) << 28) |
               ((static_cast<uint32_t>(destination) & 0xFu) << 24) |
               (static_cast<uint32_t>(code) & 0xFFFFFFu);
    }

    // Two streams connected to each other through a local socket pair,
    // for talking to oneself (tests, handlers run in process).  0, or -1
    // with errno (and both null).
    static int stream_pair(QwStream* ends[2]);

private:
    int list_update_mode_;
    int ownership_setting_;
    int auxiliary_setting_;
    uint32_t route_flag_;
};

// How one element of a Vector<T> travels, and the fewest bytes it takes on
// the wire.  Element types without a wire form of their own fail to route.
template <class T>
struct WireElement {
    static constexpr uint32_t min_size = 4;
    static int route(QwStream&, T&) { return 0; }
};

template <>
struct WireElement<int> {
    static constexpr uint32_t min_size = 4;
    static int route(QwStream& s, int& v) { return xdr_int(s.xdrs(), &v); }
};

template <>
struct WireElement<unsigned long long> {
    static constexpr uint32_t min_size = 8;
    static int route(QwStream& s, unsigned long long& v) {
        int64_t wire = static_cast<int64_t>(v);
        if (!qw_linux_xdr_int64_t(s.xdrs(), &wire)) return 0;
        if (s.direction() == XDR_DECODE) v = static_cast<unsigned long long>(wire);
        return 1;
    }
};

template <>
struct WireElement<string> {
    static constexpr uint32_t min_size = 4;
    static int route(QwStream& s, string& v) { return static_cast<NetStream&>(s).route(v); }
};
