// What every fuzz target shares: a record stream over the input bytes, and
// the log kept off the console (refused input is logged at every turn).
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/LogCapture.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace fuzz {

// A decoding record stream over the bytes.
struct InputStream {
    QwStream stream;
    XdrMemory memory;
    InputStream(const uint8_t* data, size_t size) : memory(data, size) {
        stream.xdrs()->x_io = &memory;
        stream.decode();
    }
};

// Keeps every log line in memory and forgets it after each input.
inline LogCapture& quiet_log() {
    static LogCapture* log = new LogCapture(~0ull);
    return *log;
}

}  // namespace fuzz
