// The scheduling daemon's journal: one append-only file of records, each
// framed as
//
//     magic   4 bytes "QWJ1"
//     length  4 bytes, big-endian, of the payload (at most kMaxRecord)
//     crc     4 bytes, big-endian, CRC-32 of the payload
//     payload
//
// append() answers only when the record is on disk (written and fsync'd);
// appends that arrive while a write is under way are written and synced
// together by the next one (group commit), and a batch's sync may overlap
// the one before it, so every caller still waits for its own record only.
// open() reads the file back.  Bytes that do not make a record (a write
// torn by a crash, bytes appended by something else) at the end of the
// file are cut off after the file was copied aside as
// "<path>.damaged.<time>.<offset>"; damage with whole records behind it is
// stepped over and left in place, so that those records survive.  note
// says what was dropped or skipped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

uint32_t journal_crc32(const void* data, std::size_t len);

class Journal {
public:
    static constexpr uint32_t kMaxRecord = 4u << 20;

    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (creating) the file and hands every whole record to visit with
    // the offset of its payload.  1, or 0 with error set.
    int open(const std::string& path, const std::function<void(uint64_t, const std::string&)>& visit,
             std::string& note, std::string& error);
    // The same for a file the caller opened (read and write): the journal
    // owns fd from here on; path names it in messages and for the copy of a
    // damaged end.
    int open_fd(int fd, const std::string& path, const std::function<void(uint64_t, const std::string&)>& visit,
                std::string& note, std::string& error);
    // Takes the journal's lock (flock, exclusive), held while the journal is
    // open; false when another open journal of the file holds it.
    bool lock();
    // Appends one record and waits until it is durable; the payload's
    // offset, or -1 when the file cannot be written (every later append
    // fails too: the daemon must not acknowledge what it cannot keep).
    int64_t append(const std::string& payload);
    // Reads the record whose payload starts at offset; 1, or 0 when it does
    // not check.
    int read_at(uint64_t offset, std::string& payload) const;
    uint64_t size() const;
    // How many flushes (write + fsync) ran: a measure of group commit.
    uint64_t flushes() const;

private:
    int fd_ = -1;
    std::string path_;
    mutable std::mutex mutex_;
    std::condition_variable flushed_;
    uint64_t end_ = 0;      // bytes on disk
    uint64_t written_ = 0;  // bytes written, some perhaps not yet synced
    uint64_t tail_ = 0;     // written_ plus the bytes pending
    std::string pending_;
    uint64_t next_seq_ = 0, written_seq_ = 0, durable_seq_ = 0;
    uint64_t flushes_ = 0;
    bool writing_ = false;
    bool failed_ = false;
};
