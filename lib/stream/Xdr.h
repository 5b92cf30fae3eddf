// External data representation: every item travels in 4-byte big-endian
// units.  Integers take one unit, 64-bit integers and doubles two (high word
// first), booleans one (0 or 1); strings and variable-length byte runs are a
// length unit, the bytes, and zero bytes up to the next unit boundary.
//
// An XDR handle carries a direction and the source or sink of the bytes (an
// XdrIo: a record stream, or an XdrMemory buffer).  Every routine routes
// one item in the handle's direction and answers 1 for success, 0 for
// failure.
//
// Decoding treats its input as hostile: each announced length is checked
// against the handle's limits and against what can still be read before
// anything is allocated, so a peer cannot make the receiver allocate more
// than it actually sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

// Largest string or byte run a decoder accepts, by default.
constexpr uint32_t QW_XDR_DEFAULT_MAX_BYTES = 16u * 1024u * 1024u;
// Largest element count of an array a decoder accepts, by default.
constexpr uint32_t QW_XDR_DEFAULT_MAX_COUNT = 1u << 20;

// Where the bytes of an XDR handle go to and come from.  A source or sink
// may lend the handle a window of its buffer (room to write into, bytes to
// read); put and get use the window inline and call the virtual routines
// only when it is used up.
class XdrIo {
public:
    virtual ~XdrIo() {}
    // Appends n bytes; 1, or 0 when they cannot be taken.
    virtual int put_bytes(const void* src, std::size_t n) = 0;
    // Takes the next n bytes; 1, or 0 when fewer than n remain (nothing is
    // taken then).
    virtual int get_bytes(void* dst, std::size_t n) = 0;
    // 1 when at least n more bytes can be taken; a stream may read ahead to
    // find out.  0 when the input ends (or fails) before.
    virtual int has_remaining(std::uint64_t n) = 0;

    int put(const void* src, std::size_t n) {
        if (static_cast<std::size_t>(wend_ - wpos_) >= n) {
            if (n) std::memcpy(wpos_, src, n);
            wpos_ += n;
            return 1;
        }
        return put_bytes(src, n);
    }
    int get(void* dst, std::size_t n) {
        if (static_cast<std::size_t>(rend_ - rpos_) >= n) {
            if (n) std::memcpy(dst, rpos_, n);
            rpos_ += n;
            return 1;
        }
        return get_bytes(dst, n);
    }
    // Room for the next n bytes in the write window, taken, when it has
    // them; null (nothing taken) otherwise.
    uint8_t* room_in_place(std::size_t n) {
        if (static_cast<std::size_t>(wend_ - wpos_) < n) return nullptr;
        uint8_t* at = wpos_;
        wpos_ += n;
        return at;
    }
    // The next n bytes where they lie, taken, when the read window holds
    // them; null (nothing taken) otherwise.
    const uint8_t* take_in_place(std::size_t n) {
        if (static_cast<std::size_t>(rend_ - rpos_) < n) return nullptr;
        const uint8_t* at = rpos_;
        rpos_ += n;
        return at;
    }

    // The next n bytes where they lie in the read window, not taken; null
    // when the window holds fewer.  skip_in_place takes bytes that a peek
    // has shown to be there.
    const uint8_t* peek_in_place(std::size_t n) const {
        return static_cast<std::size_t>(rend_ - rpos_) >= n ? rpos_ : nullptr;
    }
    void skip_in_place(std::size_t n) { rpos_ += n; }

protected:
    uint8_t* wpos_ = nullptr;
    uint8_t* wend_ = nullptr;
    const uint8_t* rpos_ = nullptr;
    const uint8_t* rend_ = nullptr;
};

struct XDR {
    xdr_op x_op;
    XdrIo* x_io;
    uint32_t x_maxbytes;  // longest string / byte run accepted on decode
    uint32_t x_maxcount;  // largest array count accepted on decode
};

// Sets up a handle with the default limits.
void xdr_init(XDR* xdrs, XdrIo* io, xdr_op op);

namespace xdr_detail {
inline uint32_t load_be32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
inline void store_be32(uint8_t* b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}
}  // namespace xdr_detail

// The routines of one integer unit (two for a 64-bit one) out of line,
// for when the handle's window cannot take or give them.
int xdr_int_routed(XDR* xdrs, int* ip);
int xdr_int64_routed(XDR* xdrs, int64_t* ip);

namespace xdr_detail {
// Moves the n-byte (4 or 8) value v through the handle's window in place:
// 1, or 0 (nothing moved) when the window cannot take or give it.
inline int in_window(XDR* xdrs, uint64_t& v, std::size_t n) {
    if (!xdrs || !xdrs->x_io) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        const uint8_t* b = xdrs->x_io->take_in_place(n);
        if (!b) return 0;
        v = load_be32(b);
        if (n == 8) v = (v << 32) | load_be32(b + 4);
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        uint8_t* b = xdrs->x_io->room_in_place(n);
        if (!b) return 0;
        if (n == 8) store_be32(b, static_cast<uint32_t>(v >> 32)), b += 4;
        store_be32(b, static_cast<uint32_t>(v));
        return 1;
    }
    return 0;
}
}  // namespace xdr_detail

// One integer unit (two for a 64-bit one, high word first), written into or
// read from the handle's window in place when it has the room or the
// bytes; otherwise through the source or sink.
inline int xdr_int(XDR* xdrs, int* ip) {
    if (ip) {
        uint64_t v = static_cast<uint32_t>(*ip);
        if (xdr_detail::in_window(xdrs, v, 4)) {
            if (xdrs->x_op == XDR_DECODE) *ip = static_cast<int32_t>(static_cast<uint32_t>(v));
            return 1;
        }
    }
    return xdr_int_routed(xdrs, ip);
}
inline int qw_linux_xdr_int64_t(XDR* xdrs, int64_t* ip) {
    if (ip) {
        uint64_t v = static_cast<uint64_t>(*ip);
        if (xdr_detail::in_window(xdrs, v, 8)) {
            if (xdrs->x_op == XDR_DECODE) *ip = static_cast<int64_t>(v);
            return 1;
        }
    }
    return xdr_int64_routed(xdrs, ip);
}
// The same for a handle that decodes, kept for the record decoders' hot
// paths: the unit is taken from the window without the direction's tests.
inline int xdr_get_int(XDR* xdrs, int32_t* ip) {
    if (xdrs && xdrs->x_op == XDR_DECODE && xdrs->x_io && ip) {
        if (const uint8_t* b = xdrs->x_io->take_in_place(4)) {
            *ip = static_cast<int32_t>(xdr_detail::load_be32(b));
            return 1;
        }
    }
    return xdr_int(xdrs, ip);
}
inline int xdr_get_int64(XDR* xdrs, int64_t* ip) { return qw_linux_xdr_int64_t(xdrs, ip); }

int xdr_u_int(XDR* xdrs, unsigned int* up);
// Any nonzero value is sent as 1; a decoded nonzero unit reads as 1.
int xdr_bool(XDR* xdrs, int* bp);
int xdr_float(XDR* xdrs, float* fp);
int xdr_double(XDR* xdrs, double* dp);

// Fixed-length opaque data: cnt bytes and the padding.
int xdr_opaque(XDR* xdrs, char* cp, unsigned int cnt);
// Variable-length bytes (length, bytes, padding), at most maxsize of them.
// On decode a null *cpp is given a malloc'ed block of the received size
// (the caller frees it, or routes it again with XDR_FREE); a non-null *cpp
// must hold maxsize bytes.
int xdr_bytes(XDR* xdrs, char** cpp, unsigned int* sizep, unsigned int maxsize);
// A zero-terminated text of at most maxsize characters, sent without its
// terminator.  On decode a null *cpp is given a malloc'ed block; a non-null
// *cpp must hold maxsize + 1 bytes.  XDR_FREE frees *cpp and nulls it.
int xdr_string(XDR* xdrs, char** cpp, unsigned int maxsize);
// Decodes variable-length bytes like xdr_bytes without allocating: *cpp is
// pointed at the bytes where they lie in the handle's read window, or into
// scratch when they are not there.  The bytes stay valid until the next
// routine on the handle (or on scratch).
int xdr_bytes_view(XDR* xdrs, const char** cpp, unsigned int* sizep, unsigned int maxsize,
                   std::vector<char>& scratch);

// For a decoder about to size an array: 1 when count is within the
// handle's limit and the input still holds count * unit_size + extra bytes.
int xdr_check_count(XDR* xdrs, int64_t count, uint32_t unit_size, uint32_t extra);

// A memory buffer as the bytes of an XDR handle: encoding appends to it,
// decoding reads it from the front.  Both go through the handle's window.
class XdrMemory : public XdrIo {
public:
    XdrMemory() = default;
    XdrMemory(const void* bytes, std::size_t n);
    XdrMemory(const XdrMemory& other);
    XdrMemory& operator=(const XdrMemory& other);

    int put_bytes(const void* src, std::size_t n) override;
    int get_bytes(void* dst, std::size_t n) override;
    int has_remaining(std::uint64_t n) override;

    // Everything written (or given), from the front.
    const std::vector<uint8_t>& bytes() const;
    // Drops what was written or given (the buffer's room is kept for what
    // is written next).
    void clear();
    std::size_t remaining() const;

private:
    // Folds the windows back into buf_ and pos_ and closes them.
    void settle();
    void open_read_window();

    std::vector<uint8_t> buf_;
    std::size_t pos_ = 0;
};
