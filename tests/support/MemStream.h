// A record stream over memory, for tests that write a record and read it
// back, or feed a handler bytes made by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Encoding when made empty, decoding the given bytes otherwise.
struct MemStream {
    QwStream stream;
    XdrMemory memory;

    MemStream() {
        stream.xdrs()->x_io = &memory;
        stream.encode();
    }
    explicit MemStream(const Bytes& bytes) : memory(bytes.data(), bytes.size()) {
        stream.xdrs()->x_io = &memory;
        stream.decode();
    }
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    Bytes bytes() const { return memory.bytes(); }
    std::size_t remaining() const { return memory.remaining(); }
};

// The wire form of an element (a record with its framing) under the given
// route flag; empty when the encoding failed.
inline Bytes wire_form(Element& element, uint32_t route_flag = 0) {
    MemStream out;
    out.stream.set_route_flag(route_flag);
    if (!element.route(out.stream)) return {};
    return out.bytes();
}

// Decodes bytes as one element: into target when one is given, else into a
// new element left in target.  Answers the decoder's result; left, when
// given, receives the bytes not read.
inline int decode_element(const Bytes& bytes, Element*& target, std::size_t* left = nullptr) {
    MemStream in(bytes);
    const int result = Element::route_decode(in.stream, target);
    if (left) *left = in.remaining();
    return result;
}

}  // namespace testsupport
