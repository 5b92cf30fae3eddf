/*
 * Copies a file between a descriptor and a record stream in length-prefixed pieces. sendFile and
 * receiveFile mirror each other, and the severity they throw tells the caller whether the
 * conversation can go on: trouble with the file itself is thrown only after the pieces on the
 * stream have been brought to their end.
 */
#include "proxy/PipedNetFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "stream/NetStream.h"
#include "submit/Submit.h"

namespace {

[[noreturn]] void fail(int severity, const std::string& text) { throw new QwError(severity, text); }

}  // namespace

PipedNetFile::PipedNetFile(int fd, QwStream* in, QwStream* out, const string& name)
    : fd_(fd), in_(in), out_(out), name_(name) {}

void PipedNetFile::sendFile() {
    char buf[kPieceBytes];
    out_->encode();
    for (;;) {
        ssize_t n;
        do n = ::read(fd_, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int err = errno;
            // The -1 takes the place of a length and the record is ended, so the receiver knows
            // where to stop and severity 0 holds. errno was saved first because the stream calls
            // may change it.
            int mark = -1;
            if (!(out_->route(mark) && out_->endofrecord(1))) fail(1, "The stream failed while sending " + std::string(name_.chars()) + ".");
            fail(0, "Cannot read " + std::string(name_.chars()) + ": " + std::strerror(err) + ".");
        }
        int len = static_cast<int>(n);
        // At end of file this sends the closing 0 itself: 5000 bytes in full reads go out as 4096,
        // 904 and 0.
        if (!out_->route(len)) fail(1, "The stream failed while sending " + std::string(name_.chars()) + ".");
        if (len == 0) break;
        if (!xdr_opaque(out_->xdrs(), buf, static_cast<unsigned int>(len)))
            fail(1, "The stream failed while sending " + std::string(name_.chars()) + ".");
    }
    if (!out_->endofrecord(1)) fail(1, "The stream failed while sending " + std::string(name_.chars()) + ".");
}

void PipedNetFile::receiveFile() {
    char buf[kPieceBytes];
    in_->decode();
    // The first write error is kept while the loop goes on reading pieces without writing them,
    // which keeps the stream in step.
    int write_error = 0;
    for (;;) {
        int len = 0;
        if (!in_->route(len)) fail(1, "The stream failed while receiving " + std::string(name_.chars()) + ".");
        if (len == 0) break;
        if (len < 0) fail(0, "The sender could not read the file for " + std::string(name_.chars()) + ".");
        if (len > kPieceBytes) fail(1, "A piece of " + std::to_string(len) + " bytes is too long for " +
                                         std::string(name_.chars()) + ".");
        if (!xdr_opaque(in_->xdrs(), buf, static_cast<unsigned int>(len)))
            fail(1, "The stream failed while receiving " + std::string(name_.chars()) + ".");
        for (int done = 0; !write_error && done < len;) {
            const ssize_t w = ::write(fd_, buf + done, static_cast<std::size_t>(len - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                write_error = w < 0 ? errno : EIO;
                break;
            }
            done += static_cast<int>(w);
        }
    }
    if (write_error)
        fail(0, "Cannot write " + std::string(name_.chars()) + ": " + std::strerror(write_error) + ".");
}
