// The job queue of the older release: a database of two files in the
// spool directory, "<name>.dir" (the index) and "<name>.pag" (the
// records).  qwdbconvert reads it and writes the jobs into the journal
// (Journal.h) that the scheduling daemon keeps now; docs/dbconvert.md
// describes both files byte by byte.
//
//   <name>.pag  "QWOPAG01", then records, each
//                 length  4 bytes, big-endian, of the payload (at most
//                         Journal::kMaxRecord)
//                 crc     4 bytes, big-endian, CRC-32 of the payload
//                 payload 'O', number, second number, uid, queue date,
//                         steps (4 bytes each), the 64-bit value (8
//                         bytes), the 32-bit value, the cluster word (4
//                         bytes each), then the texts name, owner, file
//                         name, initial directory and job command file
//                         (each a 4-byte length and its bytes)
//   <name>.dir  "QWODIR01", then one 16-byte entry per job in the
//               database's order: number, offset of the record in the
//               .pag file (high and low word), payload length.
//
// Every count and length is checked against what the file still holds
// before anything is sized from it; a record that does not check stops a
// scan with a message naming the file and the offset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct OmJob {
    int32_t number = 0;
    // The older release may leave it negative; it is the job's number then.
    int32_t number2 = 0;
    uint32_t uid = 0;
    int32_t queue_date = 0;
    int32_t steps = 0;
    uint64_t value64 = 0;  // carried by the older release, not by the journal
    uint32_t value32 = 0;  // likewise
    int32_t cluster = 0;   // the older release's cluster word
    std::string name, owner, file_name, initial_dir, text;
};

std::string encode_om_job(const OmJob& job);
// 1 when payload is a whole old-release job record.
int decode_om_job(const std::string& payload, OmJob& job);

class JobQueueDatabase {
public:
    enum { READ_ONLY = 0, READ_WRITE_CREATE = 0x42 };

    // Opens name.dir and name.pag with the flags (READ_ONLY, or
    // READ_WRITE_CREATE, which makes empty files with their headers) and
    // the mode for files it makes.  ok() tells whether both are open.
    JobQueueDatabase(const std::string& name, int flags, int mode);
    ~JobQueueDatabase();
    JobQueueDatabase(const JobQueueDatabase&) = delete;
    JobQueueDatabase& operator=(const JobQueueDatabase&) = delete;

    bool ok() const { return dir_ >= 0 && pag_ >= 0; }
    // Why the queue could not be opened, or why the last scan stopped.
    const std::string& error() const { return error_; }

    // Calls fn for every job, in the database's order.  1 when every
    // record was read; 0 (error() says where) at the first that does not
    // check, after the jobs before it.
    int scan(const std::function<void(OmJob&)>& fn);
    // Appends a job; 0 on success.
    int store(const OmJob& job);
    // Flushes what was stored to disk and closes both files; 0 on success.
    int close();

private:
    std::string name_;
    int dir_ = -1, pag_ = -1;
    std::string error_;
};

// Rewrites every comparison of OpSys with a text constant in expression
// (OpSys, blanks, one of != == =< => <= >= < >, blanks, a double-quoted
// constant) to compare with replacement, which carries its own quotes.
// A longer name ending in OpSys, a comparison with anything but a text
// constant and a single "=" stay as they are; a constant without its
// closing quote is replaced up to the end.  Answers the number replaced.
int rewrite_opsys(std::string& expression, const std::string& replacement);
// The same over the requirements and preferences statements of a job
// command file ("# @ requirements = ...", keywords in any case).
int rewrite_command_file_opsys(std::string& text, const std::string& replacement);
