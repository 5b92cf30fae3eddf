/*
 * Encodes and decodes XDR items as records of fragments carried over a descriptor. Encoded bytes
 * collect behind a reserved header in one output buffer; the header is filled in when its fragment
 * is closed, and finished fragments leave together in one write. Incoming bytes land in a raw
 * buffer and are read there in place, or are first gathered without their headers when an item
 * crosses a fragment or buffer end. The XDR layer works through windows into these buffers, so a
 * window must be settled before positions move or storage is resized, and opened again afterwards.
 */
#include "stream/NetStream.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t LAST_FRAGMENT = 0x80000000u;
constexpr std::size_t HEADER_SIZE = 4;
// Bytes read from the descriptor at a time: at first RAW_SIZE, doubled up
// to RAW_MAX while reads keep filling the buffer (a long answer), so the
// many streams of short requests keep a small buffer.
constexpr std::size_t RAW_SIZE = 8192;
constexpr std::size_t RAW_MAX = 256 * 1024;
// Finished fragments gathered before they are written out in one piece.
constexpr std::size_t GATHER_SIZE = 8 * (NetRecordStream::FRAGMENT_SIZE + HEADER_SIZE);

}  // namespace

// ---- NetStream ----

NetStream::NetStream() { xdr_init(&xdr_, nullptr, XDR_ENCODE); }

NetStream::~NetStream() {}

int NetStream::route(int& value) { return xdr_int(&xdr_, &value); }

int NetStream::route(unsigned int& value) { return xdr_u_int(&xdr_, &value); }

int NetStream::route(int64_t& value) { return qw_linux_xdr_int64_t(&xdr_, &value); }

int NetStream::route(string& text) {
    switch (xdr_.x_op) {
    case XDR_ENCODE: {
        char* chars = const_cast<char*>(text.chars());
        unsigned int n = static_cast<unsigned int>(text.length());
        return xdr_bytes(&xdr_, &chars, &n, UINT_MAX);
    }
    case XDR_DECODE: {
        // The text is copied once, from where it lies in the input into the
        // string.  A text whose length and bytes lie in the read window is
        // taken from there at once; any other (or one that is refused) goes
        // the whole way below.
        if (XdrIo* io = xdr_.x_io) {
            if (const uint8_t* unit = io->peek_in_place(4)) {
                const uint32_t n = xdr_detail::load_be32(unit);
                // Length unit, text and zero to three bytes of padding: n = 5 gives 4 + 5 + 3 =
                // 12, and n = 8 gives 4 + 8 + 0 = 12.
                const std::size_t whole = 4 + std::size_t{n} + (4 - n % 4) % 4;
                if (n <= xdr_.x_maxbytes && n <= static_cast<uint32_t>(INT_MAX)) {
                    // Peeking consumes nothing, so when this or the zero-byte test fails the path
                    // below starts again at the length unit.
                    if (const uint8_t* at = io->peek_in_place(whole)) {
                        const char* bytes = reinterpret_cast<const char*>(at + 4);
                        if (std::memchr(bytes, 0, n) == nullptr) {
                            text = string(bytes, static_cast<int>(n));
                            io->skip_in_place(whole);
                            return 1;
                        }
                    }
                }
            }
        }
        thread_local std::vector<char> scratch;
        const char* chars = nullptr;
        unsigned int n = 0;
        if (!xdr_bytes_view(&xdr_, &chars, &n, UINT_MAX, scratch)) return 0;
        // The text class ends its texts with a zero byte; one inside would
        // cut the text short of its length.
        const bool clean = n <= static_cast<unsigned int>(INT_MAX) && std::memchr(chars, 0, n) == nullptr;
        // The string is assigned only after both tests, so a refused text leaves the caller's
        // value as it was.
        if (clean) text = string(chars, static_cast<int>(n));
        return clean ? 1 : 0;
    }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

// ---- NetRecordStream ----

NetRecordStream::NetRecordStream() : NetRecordStream(nullptr) {}

NetRecordStream::NetRecordStream(FileDesc* fd)
    : fd_(fd),
      peer_addr_(nullptr),
      peer_addr_len_(0),
      timeout_(-1),
      io_(this),
      out_len_(0),
      frag_start_(0),
      out_failed_(false),
      raw_(RAW_SIZE),
      raw_pos_(0),
      raw_end_(0),
      rec_pos_(0),
      frag_left_(0),
      in_record_(false),
      last_frag_(false),
      window_on_raw_(false) {
    // The base constructor set up the handle without a source or sink; it is attached here, before
    // the first fragment opens the write window.
    xdr_.x_io = &io_;
    start_fragment();
}

// Deleting the FileDesc closes the descriptor. Gathered bytes are not sent here, so a record that
// matters must be flushed before.
NetRecordStream::~NetRecordStream() { delete fd_; }

int NetRecordStream::get_fd() { return fd_ ? fd_->fd() : -1; }

// This and the calls below go straight to the descriptor, past raw_ and out_: bytes already
// buffered in raw_ are not seen here, and bytes written here overtake gathered fragments.
int NetRecordStream::read(void* buf, unsigned int len) { return fd_ ? fd_->read(buf, len, -1) : -1; }

int NetRecordStream::recvfrom(void* buf, unsigned int len) {
    return fd_ ? fd_->recvfrom(buf, len, 0, peer_addr_, &peer_addr_len_) : -1;
}

int NetRecordStream::write(void* buf, unsigned int len) { return fd_ ? fd_->write(buf, len, -1) : -1; }

int NetRecordStream::send(void* buf, unsigned int len) { return fd_ ? fd_->send(buf, len, 0) : -1; }

int NetRecordStream::sendto(void* buf, unsigned int len) {
    return fd_ ? fd_->sendto(buf, len, 0, peer_addr_, peer_addr_len_) : -1;
}

// Writing.

void NetRecordStream::start_fragment() {
    // Four bytes are set aside for the header, since the length is known only when the fragment is
    // closed. On an empty buffer the payload runs from offset 4 up to 8196. The resize can move
    // the storage, so the write window must be settled by then.
    frag_start_ = out_len_;
    const std::size_t need = out_len_ + HEADER_SIZE + FRAGMENT_SIZE;
    if (out_.size() < need) out_.resize(need);
    out_len_ += HEADER_SIZE;
    open_write_window();
}

std::size_t NetRecordStream::payload() const { return out_len_ - frag_start_ - HEADER_SIZE; }

void NetRecordStream::finish_fragment(bool last) {
    const uint32_t len = static_cast<uint32_t>(payload());
    // A last fragment of 300 bytes gets 0x8000012C, sent as 80 00 01 2C; a full one with more to
    // follow gets 00 00 20 00.
    const uint32_t header = len | (last ? LAST_FRAGMENT : 0u);
    out_[frag_start_] = static_cast<uint8_t>(header >> 24);
    out_[frag_start_ + 1] = static_cast<uint8_t>(header >> 16);
    out_[frag_start_ + 2] = static_cast<uint8_t>(header >> 8);
    out_[frag_start_ + 3] = static_cast<uint8_t>(header);
}

void NetRecordStream::settle_write() {
    // A closed window has a null position; out_len_ is then already right and stays, so settling
    // twice does no harm.
    if (uint8_t* pos = io_.write_pos()) out_len_ = static_cast<std::size_t>(pos - out_.data());
    io_.set_write_window(nullptr, nullptr);
}

void NetRecordStream::open_write_window() {
    if (out_failed_) {
        io_.set_write_window(nullptr, nullptr);
        return;
    }
    uint8_t* base = out_.data();
    // The window ends at this fragment's payload limit, not at the end of out_, which may be
    // larger after earlier gathering.
    io_.set_write_window(base + out_len_, base + frag_start_ + HEADER_SIZE + FRAGMENT_SIZE);
}

int NetRecordStream::send_gathered() {
    // Expects a settled window and a finished last fragment, because everything up to out_len_
    // goes out as it stands. A missing descriptor counts as a failed send.
    const bool sent = fd_ != nullptr &&
                      fd_->write(out_.data(), static_cast<unsigned int>(out_len_), timeout_) ==
                          static_cast<int>(out_len_);
    // After a partial send the peer's view of the fragments is lost, so the
    // stream stops writing altogether.
    if (!sent) out_failed_ = true;
    out_len_ = 0;
    start_fragment();
    return sent ? 1 : 0;
}

int NetRecordStream::put_bytes(const void* src, std::size_t n) {
    if (out_failed_) return 0;
    settle_write();
    const uint8_t* p = static_cast<const uint8_t*>(src);
    while (n > 0) {
        // A full fragment is closed only when more bytes arrive, so a record of exactly 8192 bytes
        // leaves as one last fragment, with no empty one behind it.
        if (payload() == FRAGMENT_SIZE) {
            finish_fragment(false);
            // Seven full fragments take 57372 bytes and an eighth still fits the 65568 allowed;
            // after the eighth the buffer is sent. While sends are held it grows instead.
            if (!sends_held_ && out_len_ + HEADER_SIZE + FRAGMENT_SIZE > GATHER_SIZE) {
                if (!send_gathered()) return 0;
            } else {
                start_fragment();
            }
            // start_fragment has opened a window; it is closed again because the copy below moves
            // out_len_ by hand.
            settle_write();
            continue;
        }
        const std::size_t take = std::min(n, FRAGMENT_SIZE - payload());
        std::memcpy(out_.data() + out_len_, p, take);
        out_len_ += take;
        p += take;
        n -= take;
    }
    open_write_window();
    return 1;
}

int NetRecordStream::endofrecord(int flush) {
    if (out_failed_) return 0;
    settle_write();
    finish_fragment(true);
    // Without flush, a short record stays in out_ and the next one is laid behind it, until at
    // least 8192 bytes, headers included, have gathered.
    if (flush || (!sends_held_ && out_len_ >= FRAGMENT_SIZE)) return send_gathered();
    start_fragment();
    return 1;
}

// Reading.

void NetRecordStream::settle_read() {
    const uint8_t* pos = io_.read_pos();
    if (!pos) return;
    if (window_on_raw_) {
        // With raw_pos_ 4 and frag_left_ 100, a decoder that took 12 bytes leaves 16 and 88.
        const std::size_t took = static_cast<std::size_t>(pos - (raw_.data() + raw_pos_));
        raw_pos_ += took;
        frag_left_ -= static_cast<uint32_t>(took);
    } else {
        rec_pos_ = static_cast<std::size_t>(pos - rec_.data());
        if (rec_pos_ == rec_.size()) {
            rec_.clear();
            rec_pos_ = 0;
        }
    }
    io_.set_read_window(nullptr, nullptr);
}

// Once the gathered record bytes are used up the window reads the current
// fragment where it lies in raw_, so most reads copy nothing in between.
void NetRecordStream::open_read_window() {
    // Bytes in rec_ come earlier in the record than those in raw_, so they must be used up first.
    if (unread() > 0) {
        window_on_raw_ = false;
        io_.set_read_window(rec_.data() + rec_pos_, rec_.data() + rec_.size());
        return;
    }
    rec_.clear();
    rec_pos_ = 0;
    window_on_raw_ = true;
    // Bounded by the fragment as well as by the bytes at hand, so the next header never shows up
    // as data: 100 left with 40 buffered gives a window of 40.
    const std::size_t avail = std::min<std::size_t>(frag_left_, raw_end_ - raw_pos_);
    if (avail == 0) {
        io_.set_read_window(nullptr, nullptr);
        return;
    }
    io_.set_read_window(raw_.data() + raw_pos_, raw_.data() + raw_pos_ + avail);
}

int NetRecordStream::fill_raw() {
    if (!fd_) return 0;
    // Callers arrive with fewer than four unread bytes; moving them to the front always leaves
    // room to read. Both the move and the resize below invalidate a window on raw_, which must be
    // closed.
    if (raw_pos_ == raw_end_) {
        raw_pos_ = raw_end_ = 0;
    } else if (raw_pos_ > 0) {
        std::memmove(raw_.data(), raw_.data() + raw_pos_, raw_end_ - raw_pos_);
        raw_end_ -= raw_pos_;
        raw_pos_ = 0;
    }
    const int r = fd_->read(raw_.data() + raw_end_, static_cast<unsigned int>(raw_.size() - raw_end_),
                            timeout_);
    // End of input, an error and a time-out all end up as 0 here.
    if (r <= 0) return 0;
    raw_end_ += static_cast<std::size_t>(r);
    if (raw_end_ == raw_.size() && raw_.size() < RAW_MAX) raw_.resize(raw_.size() * 2);
    return 1;
}

int NetRecordStream::read_header() {
    // A header may be split between two reads, so it is decoded only when all four bytes are
    // there.
    while (raw_end_ - raw_pos_ < HEADER_SIZE) {
        if (!fill_raw()) return 0;
    }
    const uint8_t* b = raw_.data() + raw_pos_;
    const uint32_t header =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    raw_pos_ += HEADER_SIZE;
    in_record_ = true;
    last_frag_ = (header & LAST_FRAGMENT) != 0;
    frag_left_ = header & ~LAST_FRAGMENT;
    return 1;
}

// Brings at least want bytes of the current record into rec_, reading
// fragments as they come; 0 when the record, the input or the time-out
// ends first.  Only bytes that the peer actually sent are ever held.  The
// read window must be settled first.
int NetRecordStream::load(std::uint64_t want) {
    if (unread() >= want) return 1;
    if (rec_pos_ > 0) {
        rec_.erase(rec_.begin(), rec_.begin() + static_cast<std::ptrdiff_t>(rec_pos_));
        rec_pos_ = 0;
    }
    while (unread() < want) {
        if (frag_left_ > 0) {
            if (raw_pos_ == raw_end_ && !fill_raw()) return 0;
            const std::size_t take = std::min<std::size_t>(frag_left_, raw_end_ - raw_pos_);
            const auto from = raw_.begin() + static_cast<std::ptrdiff_t>(raw_pos_);
            rec_.insert(rec_.end(), from, from + static_cast<std::ptrdiff_t>(take));
            raw_pos_ += take;
            frag_left_ -= static_cast<uint32_t>(take);
            continue;
        }
        // Tested before the next header is read, so a read past the end fails without touching the
        // following record. A fragment of length 0 that is not the last simply leads on to the
        // next header.
        if (in_record_ && last_frag_) return 0;
        if (!read_header()) return 0;
    }
    return 1;
}

int NetRecordStream::get_bytes(void* dst, std::size_t n) {
    if (n == 0) return 1;
    settle_read();
    // On failure nothing is consumed: what load gathered stays unread in rec_, and the window is
    // opened on it again.
    const int ok = load(n);
    if (ok) {
        std::memcpy(dst, rec_.data() + rec_pos_, n);
        rec_pos_ += n;
    }
    open_read_window();
    return ok;
}

int NetRecordStream::has_remaining(std::uint64_t n) {
    settle_read();
    // This may wait for input up to the time-out; the bytes it brings in remain unread for the
    // item that follows.
    const int ok = load(n);
    open_read_window();
    return ok;
}

int NetRecordStream::skiprecord() {
    settle_read();
    rec_.clear();
    rec_pos_ = 0;
    if (!in_record_) return 1;
    for (;;) {
        while (frag_left_ > 0) {
            // Positions are kept up to date as bytes are dropped, so after a time-out another call
            // carries on from the same place.
            if (raw_pos_ == raw_end_ && !fill_raw()) return 0;
            const std::size_t take = std::min<std::size_t>(frag_left_, raw_end_ - raw_pos_);
            raw_pos_ += take;
            frag_left_ -= static_cast<uint32_t>(take);
        }
        if (last_frag_) break;
        if (!read_header()) return 0;
    }
    // The read window stays closed, so the next item goes through load, which reads the new
    // record's header.
    in_record_ = false;
    last_frag_ = false;
    return 1;
}

// ---- QwStream ----

QwStream::QwStream() : QwStream(nullptr) {}

QwStream::QwStream(FileDesc* fd)
    : NetRecordStream(fd),
      list_update_mode_(0),
      ownership_setting_(2),
      auxiliary_setting_(2),
      route_flag_(0) {}

QwStream::~QwStream() {}

int QwStream::stream_pair(QwStream* ends[2]) {
    ends[0] = ends[1] = nullptr;
    FileDesc* fds[2];
    if (FileDesc::socketpair(fds) != 0) return -1;
    // The caller owns both streams, and each owns its descriptor. When one thread uses both ends,
    // a record must be flushed before it is read at the other, or the read waits without end under
    // the default time-out.
    ends[0] = new QwStream(fds[0]);
    ends[1] = new QwStream(fds[1]);
    return 0;
}
