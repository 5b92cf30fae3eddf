// A request's stream over memory for the tests that run a handler's
// do_command directly: what the handler reads is given as bytes (XDR
// integers and strings), what it writes is appended after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/NetStream.h"
#include "stream/Xdr.h"

struct MemoryRequest {
    // The XDR form of an integer and of a string, appended to b.
    static void put(std::vector<uint8_t>& b, int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(u >> shift));
    }
    static void put(std::vector<uint8_t>& b, const std::string& text) {
        put(b, static_cast<int32_t>(text.size()));
        for (char c : text) b.push_back(static_cast<uint8_t>(c));
        while (b.size() % 4) b.push_back(0);
    }
    static std::vector<uint8_t> ints(const std::vector<int32_t>& values) {
        std::vector<uint8_t> b;
        for (int32_t v : values) put(b, v);
        return b;
    }

    explicit MemoryRequest(const std::vector<uint8_t>& bytes) : memory(bytes.data(), bytes.size()), input(bytes.size()) {
        stream.xdrs()->x_io = &memory;
        stream.decode();
    }
    MemoryRequest(const MemoryRequest&) = delete;
    MemoryRequest& operator=(const MemoryRequest&) = delete;

    // The integers the handler wrote.
    std::vector<int32_t> written() const {
        std::vector<int32_t> out;
        const std::vector<uint8_t>& b = memory.bytes();
        for (std::size_t i = input; i + 4 <= b.size(); i += 4)
            out.push_back(static_cast<int32_t>((uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) |
                                               (uint32_t(b[i + 2]) << 8) | uint32_t(b[i + 3])));
        return out;
    }

    QwStream stream;
    XdrMemory memory;
    std::size_t input;
};
