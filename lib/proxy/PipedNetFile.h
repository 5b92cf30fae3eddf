// A file's contents carried on a record stream, between the scheduling
// daemon and its user proxy: pieces of at most 4096 bytes, each an XDR
// integer length and that many bytes (padded as XDR opaque data), ended by
// a length of 0; a sender that cannot read the file on ends with -1
// instead.  The sender ends the record after the end mark.
//
// Both operations throw a QwError (submit/Submit.h) by pointer, which the
// catcher deletes: severity 1 when the stream failed (the conversation is
// over), 0 when only the file went wrong (the stream is still in step).
#pragma once

#include "util/QwString.h"

class QwStream;

class PipedNetFile {
public:
    static constexpr int kPieceBytes = 4096;

    // fd: the open file; in and out: the streams of the conversation.
    PipedNetFile(int fd, QwStream* in, QwStream* out, const string& name);

    // Sends the file from the descriptor's position to its end on out.
    void sendFile();
    // Receives a file from in into the descriptor (and does not skip to
    // the next record).  A write failure is thrown once the whole file is
    // read.
    void receiveFile();

private:
    int fd_;
    QwStream* in_;
    QwStream* out_;
    string name_;
};
