/*
 * Turns single values, byte runs and texts into units on a handle's source or sink, and back. The
 * public routines test the handle, then act by its direction, and the unit helpers behind them go
 * through put and get of the XdrIo. A received length passes get_length before a buffer is sized
 * from it; decode_counted is the receiving half that xdr_bytes and xdr_string share. XdrMemory
 * keeps one vector and opens either a write or a read window on it, which settle folds back before
 * the vector is used directly.
 */
#include "stream/Xdr.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t UNIT = 4;

// The outer modulo turns the 4 of an exact multiple into 0: n = 5 gives (4 - 1) % 4 = 3, n = 8
// gives (4 - 0) % 4 = 0.
uint32_t padding_of(uint64_t n) { return static_cast<uint32_t>((UNIT - n % UNIT) % UNIT); }

// The unit helpers use x_io without a test of their own, so a routine has to ask this before it
// calls them.
bool usable(XDR* xdrs) { return xdrs != nullptr && xdrs->x_io != nullptr; }

int put_unit(XDR* xdrs, uint32_t v) {
    const uint8_t b[UNIT] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return xdrs->x_io->put(b, UNIT);
}

int get_unit(XDR* xdrs, uint32_t* v) {
    uint8_t b[UNIT];
    if (!xdrs->x_io->get(b, UNIT)) return 0;
    *v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    return 1;
}

int put_padding(XDR* xdrs, uint64_t n) {
    static const uint8_t zeros[UNIT] = {0, 0, 0, 0};
    const uint32_t pad = padding_of(n);
    return pad == 0 ? 1 : xdrs->x_io->put(zeros, pad);
}

// The padding's content is not checked: only its length matters.
int skip_padding(XDR* xdrs, uint64_t n) {
    uint8_t scratch[UNIT];
    const uint32_t pad = padding_of(n);
    return pad == 0 ? 1 : xdrs->x_io->get(scratch, pad);
}

// Reads a length unit and checks it against maxsize, the handle's limit
// and what the input still holds (the bytes and their padding).
int get_length(XDR* xdrs, unsigned int maxsize, uint32_t* size) {
    uint32_t n;
    if (!get_unit(xdrs, &n)) return 0;
    if (n > maxsize || n > xdrs->x_maxbytes) return 0;
    // The sum is made in 64 bits: in 32 bits a length of 0xffffffff and its one padding byte would
    // wrap to 0 and pass.
    if (!xdrs->x_io->has_remaining(uint64_t{n} + padding_of(n))) return 0;
    *size = n;
    return 1;
}

}  // namespace

// The handle borrows io and nothing here deletes it. The limits are set again on every call, so a
// caller's own limits have to be stored afterwards.
void xdr_init(XDR* xdrs, XdrIo* io, xdr_op op) {
    xdrs->x_op = op;
    xdrs->x_io = io;
    xdrs->x_maxbytes = QW_XDR_DEFAULT_MAX_BYTES;
    xdrs->x_maxcount = QW_XDR_DEFAULT_MAX_COUNT;
}

int xdr_u_int(XDR* xdrs, unsigned int* up) {
    if (!usable(xdrs) || up == nullptr) return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return put_unit(xdrs, *up);
    case XDR_DECODE: {
        uint32_t v;
        if (!get_unit(xdrs, &v)) return 0;
        *up = v;
        return 1;
    }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

// Besides an exhausted window, xdr_int sends null arguments and XDR_FREE here, since in_window
// answers 0 for those too.
int xdr_int_routed(XDR* xdrs, int* ip) {
    if (!usable(xdrs) || ip == nullptr) return 0;
    uint32_t u = 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return put_unit(xdrs, static_cast<uint32_t>(*ip));
    case XDR_DECODE:
        if (!get_unit(xdrs, &u)) return 0;
        *ip = static_cast<int>(u);
        return 1;
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int xdr_int64_routed(XDR* xdrs, int64_t* ip) {
    if (!usable(xdrs) || ip == nullptr) return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        const uint64_t v = static_cast<uint64_t>(*ip);
        return put_unit(xdrs, static_cast<uint32_t>(v >> 32)) &&
               put_unit(xdrs, static_cast<uint32_t>(v));
    }
    case XDR_DECODE: {
        uint8_t b[2 * UNIT];
        // Both units are taken in one call, so input that ends after four bytes fails without half
        // the number being consumed.
        if (!xdrs->x_io->get(b, sizeof b)) return 0;
        uint64_t v = 0;
        for (uint8_t byte : b) v = (v << 8) | byte;
        *ip = static_cast<int64_t>(v);
        return 1;
    }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int xdr_bool(XDR* xdrs, int* bp) {
    if (!usable(xdrs) || bp == nullptr) return 0;
    uint32_t u = 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return put_unit(xdrs, *bp ? 1u : 0u);
    case XDR_DECODE:
        if (!get_unit(xdrs, &u)) return 0;
        *bp = u ? 1 : 0;
        return 1;
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int xdr_float(XDR* xdrs, float* fp) {
    static_assert(sizeof(float) == sizeof(uint32_t), "float must be 32 bits");
    if (fp == nullptr) return 0;
    uint32_t u;
    std::memcpy(&u, fp, sizeof u);
    // A null handle is refused in here, which is why x_op can be read below without a test.
    if (!xdr_u_int(xdrs, &u)) return 0;
    if (xdrs->x_op == XDR_DECODE) std::memcpy(fp, &u, sizeof u);
    return 1;
}

int xdr_double(XDR* xdrs, double* dp) {
    static_assert(sizeof(double) == sizeof(int64_t), "double must be 64 bits");
    if (dp == nullptr) return 0;
    // The bits travel as an integer, so the double gets the high-word-first order of a 64-bit
    // integer without code of its own.
    int64_t v;
    std::memcpy(&v, dp, sizeof v);
    if (!qw_linux_xdr_int64_t(xdrs, &v)) return 0;
    if (xdrs->x_op == XDR_DECODE) std::memcpy(dp, &v, sizeof v);
    return 1;
}

int xdr_opaque(XDR* xdrs, char* cp, unsigned int cnt) {
    if (!usable(xdrs)) return 0;
    // Tested before cp, so that an empty byte run with a null pointer counts as success.
    if (cnt == 0) return 1;
    if (cp == nullptr) return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return xdrs->x_io->put(cp, cnt) && put_padding(xdrs, cnt);
    case XDR_DECODE:
        return xdrs->x_io->get(cp, cnt) && skip_padding(xdrs, cnt);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

namespace {

// The received side of a counted byte string: a length of at most maxsize
// and that many bytes into *cpp.  A null *cpp is allocated with room for
// the bytes and extra more (at least one byte) and freed again, null, when
// the bytes cannot be read.
int decode_counted(XDR* xdrs, char** cpp, unsigned int maxsize, std::size_t extra, uint32_t* np) {
    uint32_t n;
    if (!get_length(xdrs, maxsize, &n)) return 0;
    // Remembered because a failure may free only a block made here; a buffer the caller passed in
    // stays the caller's.
    const bool allocated = *cpp == nullptr;
    if (allocated) {
        // With n = 0 and extra = 0 the block still gets one byte, so a null from malloc can only
        // mean that memory ran out.
        const std::size_t room = std::size_t{n} + extra;
        *cpp = static_cast<char*>(std::malloc(room > 0 ? room : 1));
        if (*cpp == nullptr) return 0;
    }
    if (!xdr_opaque(xdrs, *cpp, n)) {
        if (allocated) {
            std::free(*cpp);
            *cpp = nullptr;
        }
        return 0;
    }
    *np = n;
    return 1;
}

}  // namespace

int xdr_bytes(XDR* xdrs, char** cpp, unsigned int* sizep, unsigned int maxsize) {
    if (!usable(xdrs) || cpp == nullptr || sizep == nullptr) return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        unsigned int n = *sizep;
        if (n > maxsize || (n > 0 && *cpp == nullptr)) return 0;
        return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, *cpp, n);
    }
    case XDR_DECODE: {
        uint32_t n;
        if (!decode_counted(xdrs, cpp, maxsize, 0, &n)) return 0;
        *sizep = n;
        return 1;
    }
    case XDR_FREE:
        // free accepts null, so freeing a second time does nothing; *sizep is left as it was.
        std::free(*cpp);
        *cpp = nullptr;
        return 1;
    }
    return 0;
}

int xdr_string(XDR* xdrs, char** cpp, unsigned int maxsize) {
    if (!usable(xdrs) || cpp == nullptr) return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        if (*cpp == nullptr) return 0;
        const std::size_t len = std::strlen(*cpp);
        // Compared at full width first: a length that passes fits an unsigned int, so the cast
        // below loses nothing.
        if (len > maxsize) return 0;
        unsigned int n = static_cast<unsigned int>(len);
        return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, *cpp, n);
    }
    case XDR_DECODE: {
        uint32_t n;
        // The one extra byte is the place of the terminator written below at index n.
        if (!decode_counted(xdrs, cpp, maxsize, 1, &n)) return 0;
        (*cpp)[n] = '\0';
        return 1;
    }
    case XDR_FREE:
        std::free(*cpp);
        *cpp = nullptr;
        return 1;
    }
    return 0;
}

int xdr_check_count(XDR* xdrs, int64_t count, uint32_t unit_size, uint32_t extra) {
    if (!usable(xdrs) || count < 0) return 0;
    if (static_cast<uint64_t>(count) > xdrs->x_maxcount) return 0;
    uint64_t need;
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), uint64_t{unit_size}, &need)) return 0;
    // Three elements of 8 bytes with 4 extra need 3 * 8 + 4 = 28 bytes still to come.
    if (__builtin_add_overflow(need, uint64_t{extra}, &need)) return 0;
    return xdrs->x_io->has_remaining(need);
}

int xdr_bytes_view(XDR* xdrs, const char** cpp, unsigned int* sizep, unsigned int maxsize,
                   std::vector<char>& scratch) {
    if (!usable(xdrs) || cpp == nullptr || sizep == nullptr || xdrs->x_op != XDR_DECODE) return 0;
    uint32_t n;
    if (!get_length(xdrs, maxsize, &n)) return 0;
    // The padding is taken together with the bytes, so the next item starts at its unit; *sizep
    // reports n alone.
    const uint64_t padded = uint64_t{n} + padding_of(n);
    if (const uint8_t* at = xdrs->x_io->take_in_place(padded)) {
        *cpp = reinterpret_cast<const char*>(at);
        *sizep = n;
        return 1;
    }
    // At least one byte, so that *cpp is not null for an empty run either.
    scratch.resize(n > 0 ? n : 1);
    if (!xdr_opaque(xdrs, scratch.data(), n)) return 0;
    *cpp = scratch.data();
    *sizep = n;
    return 1;
}

XdrMemory::XdrMemory(const void* bytes, std::size_t n)
    : buf_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n) {
    open_read_window();
}

// Starts with closed windows and an empty buffer and lets the assignment do the work; copied
// window pointers would point into the other object's vector.
XdrMemory::XdrMemory(const XdrMemory& other) : XdrIo() { *this = other; }

XdrMemory& XdrMemory::operator=(const XdrMemory& other) {
    if (this == &other) return *this;
    // Folding the windows back leaves the other's content and read position as they are, only
    // where they are recorded changes, hence the cast on a const object.
    const_cast<XdrMemory&>(other).settle();
    wpos_ = wend_ = nullptr;
    buf_ = other.buf_;
    pos_ = other.pos_;
    open_read_window();
    const_cast<XdrMemory&>(other).open_read_window();
    return *this;
}

void XdrMemory::settle() {
    if (wpos_) {
        // While writing, the vector is longer than its content; this cuts off the room not yet
        // written.
        buf_.resize(static_cast<std::size_t>(wpos_ - buf_.data()));
        wpos_ = wend_ = nullptr;
    }
    if (rpos_) {
        pos_ = static_cast<std::size_t>(rpos_ - buf_.data());
        rpos_ = rend_ = nullptr;
    }
}

void XdrMemory::open_read_window() {
    rpos_ = buf_.data() + pos_;
    rend_ = buf_.data() + buf_.size();
}

int XdrMemory::put_bytes(const void* src, std::size_t n) {
    settle();
    // Taken after settle, so it counts the bytes written and not the spare room.
    const std::size_t used = buf_.size();
    // Doubling keeps many small appends from growing the vector each time: 300 bytes used and 4
    // more give 600 bytes, 296 of them still open in the window.
    std::size_t room = used * 2;
    if (room < used + n) room = used + n;
    if (room < 256) room = 256;
    buf_.resize(room);
    if (n > 0) std::memcpy(buf_.data() + used, src, n);
    // The resize may have moved the vector, so the window is computed from data() only now.
    wpos_ = buf_.data() + used + n;
    wend_ = buf_.data() + buf_.size();
    return 1;
}

int XdrMemory::get_bytes(void* dst, std::size_t n) {
    settle();
    // pos_ is at most the size after settle, so the subtraction cannot wrap.
    const bool enough = n <= buf_.size() - pos_;
    if (enough && n > 0) std::memcpy(dst, buf_.data() + pos_, n);
    if (enough) pos_ += n;
    open_read_window();
    return enough ? 1 : 0;
}

const std::vector<uint8_t>& XdrMemory::bytes() const {
    // Closes the write window as well; the next put finds no room and opens a new one through
    // put_bytes.
    const_cast<XdrMemory*>(this)->settle();
    return buf_;
}

void XdrMemory::clear() {
    wpos_ = wend_ = nullptr;
    rpos_ = rend_ = nullptr;
    buf_.clear();
    pos_ = 0;
}

std::size_t XdrMemory::remaining() const {
    // With a write window open the vector's size includes unwritten room, so the content ends at
    // wpos_.
    const std::size_t end = wpos_ ? static_cast<std::size_t>(wpos_ - buf_.data()) : buf_.size();
    const std::size_t at = rpos_ ? static_cast<std::size_t>(rpos_ - buf_.data()) : pos_;
    return end - at;
}

int XdrMemory::has_remaining(std::uint64_t n) { return n <= remaining() ? 1 : 0; }
