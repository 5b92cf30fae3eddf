// Big-endian integers and length-prefixed texts, the fields of the
// journal's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline void put32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

inline void put_text(std::string& out, const std::string& s) {
    put32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

// Reads fields from in at at; ok turns false, for good, at the first field
// the bytes left cannot hold.
struct RecordReader {
    const std::string& in;
    std::size_t at = 0;
    bool ok = true;
    uint32_t u32() {
        if (!ok || in.size() - at < 4) {
            ok = false;
            return 0;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
        at += 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    std::string text() {
        const uint32_t n = u32();
        if (!ok || in.size() - at < n) {
            ok = false;
            return std::string();
        }
        std::string s = in.substr(at, n);
        at += n;
        return s;
    }
};
