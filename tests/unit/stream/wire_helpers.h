// Helpers for the stream tests: capture what a stream writes, feed a stream
// hand-made bytes.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "stream/FileDesc.h"
#include "stream/NetStream.h"

using Bytes = std::vector<uint8_t>;

// Everything the descriptor yields until its writer closes.
inline Bytes drain(FileDesc& fd) {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        const int n = fd.read(buf, sizeof buf, 2);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The raw bytes (fragment headers included) that fill writes on an
// encoding stream, ended with endofrecord(1).
inline Bytes written_by(const std::function<void(QwStream&)>& fill) {
    FileDesc* ends[2];
    EXPECT_EQ(FileDesc::pipe(ends), 0);
    std::unique_ptr<FileDesc> reader(ends[0]);
    {
        QwStream out(ends[1]);
        out.encode();
        fill(out);
        EXPECT_EQ(out.endofrecord(1), 1);
    }  // closes the write end
    return drain(*reader);
}

// One record of a single fragment holding payload.
inline Bytes framed(const Bytes& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size()) | 0x80000000u;
    Bytes out(4 + payload.size());
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

// A decoding stream that reads raw, then end of input.
inline std::unique_ptr<QwStream> reading(const Bytes& raw) {
    FileDesc* ends[2];
    EXPECT_EQ(FileDesc::pipe(ends), 0);
    if (!raw.empty()) {
        EXPECT_EQ(ends[1]->write(raw.data(), static_cast<unsigned>(raw.size()), 1),
                  static_cast<int>(raw.size()));
    }
    delete ends[1];
    auto in = std::make_unique<QwStream>(ends[0]);
    in->decode();
    return in;
}
