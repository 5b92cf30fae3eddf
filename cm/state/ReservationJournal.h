// The central manager's journal of its reservations, in its SPOOL
// ("reservation_journal"): every reservation it made or changed, as the
// wire carries the record, written and synced before the requester hears
// of it, and the end of each once its scheduling daemon has removed it.  A
// restarted central manager reads it before it takes any request, so it
// knows its reservations (and the cancellations it acknowledged) at once.
//
// The file is a sequence of records, each
//
//     u32 length of the payload (big-endian)
//     u32 CRC-32C of the payload
//     payload: 'R' text(id) text(wire bytes)  a reservation (the last counts)
//              'X' text(id)                   its end
//
// (a text is a u32 length and its bytes).  A record cut off by a kill, or
// one that does not check, ends the file: it and whatever follows are cut
// away at the next open.  When the file holds far more than its live
// records, it is written again with only those (beside it, synced, renamed
// over it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ReservationJournal {
public:
    ReservationJournal() = default;
    ~ReservationJournal();
    ReservationJournal(const ReservationJournal&) = delete;
    ReservationJournal& operator=(const ReservationJournal&) = delete;

    // Opens (or creates) the journal at path and gives its live records
    // (id -> wire bytes).  False with why when it cannot be opened or
    // written; a damaged tail is cut away and told in why (with true).
    bool open(const std::string& path, std::map<std::string, std::string>& kept, std::string& why);
    bool is_open() const;
    // Appends a reservation's record and syncs it: true once it is on disk.
    // False when the journal is not open or the write failed.
    bool keep(const std::string& id, const std::string& bytes);
    // Appends the end of a reservation it holds (nothing when it holds
    // none); true once on disk.
    bool drop(const std::string& id);
    // The live records' count and the file's size, for the tests and the
    // log.
    std::size_t live_count() const;
    std::size_t file_bytes() const;

    // The file's bytes of one record (exposed for the tests).
    static std::string frame(const std::string& payload);

private:
    bool append_locked(const std::string& payload);
    bool compact_locked();

    mutable std::mutex m_;
    int fd_ = -1;
    std::string path_;
    std::map<std::string, std::string> live_;
    std::size_t live_bytes_ = 0;
    std::size_t file_bytes_ = 0;
};
