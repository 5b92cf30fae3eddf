/*
 * Keeps the live reservations in an append-only file of framed records, so that they can be read
 * back at the next open. open() replays the file into live_, cuts off a tail that does not parse
 * and hands the caller a copy; after that, keep() and drop() append one record each and change
 * live_ only once the append has succeeded. When the file has grown far past its live content, it
 * is written anew from live_ and swapped in by rename. The public calls take m_, and the _locked
 * helpers rely on their caller holding it.
 */
#include "state/ReservationJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "acct/History.h"
#include "util/FileText.h"

namespace {

// No record of a reservation comes near this; a length above it is damage.
constexpr uint32_t kMostPayload = 64u << 20;
// The file is written again once it is this large and four times its live
// records.
constexpr std::size_t kCompactAt = 1u << 20;

// High byte first, whatever the host's byte order: 300 is written as 00 00 01 2C.
void put32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Reads through unsigned char, since a plain char of 0x80 or more could sign-extend and spoil the
// higher bytes.
uint32_t get32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void put_text(std::string& out, const std::string& t) {
    put32(out, static_cast<uint32_t>(t.size()));
    out += t;
}

// Needs at <= p.size(), or the subtraction wraps. A false return may leave at moved past the
// length, so the caller must give up the whole record.
bool get_text(const std::string& p, std::size_t& at, std::string& t) {
    if (p.size() - at < 4) return false;
    const uint32_t n = get32(p.data() + at);
    at += 4;
    if (p.size() - at < n) return false;
    t.assign(p, at, n);
    at += n;
    return true;
}

std::string reservation_payload(const std::string& id, const std::string& bytes) {
    std::string p = "R";
    put_text(p, id);
    put_text(p, bytes);
    return p;
}

std::string end_payload(const std::string& id) {
    std::string p = "X";
    put_text(p, id);
    return p;
}

}  // namespace

ReservationJournal::~ReservationJournal() {
    if (fd_ >= 0) ::close(fd_);
}

// Length, checksum of the payload, payload. Ending reservation "ab" gives a payload of 1 + 4 + 2 =
// 7 bytes and a frame of 15.
std::string ReservationJournal::frame(const std::string& payload) {
    std::string out;
    put32(out, static_cast<uint32_t>(payload.size()));
    put32(out, qwacct::history_crc32(0, payload.data(), payload.size()));
    return out + payload;
}

// On success why may still hold text: the notice that a tail was cut. kept is filled only on
// success.
bool ReservationJournal::open(const std::string& path, std::map<std::string, std::string>& kept, std::string& why) {
    std::lock_guard<std::mutex> hold(m_);
    kept.clear();
    why.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    live_.clear();
    live_bytes_ = 0;
    file_bytes_ = 0;
    // O_NOFOLLOW refuses a symbolic link as the last path component; O_NONBLOCK keeps the open
    // from waiting on a special file, which the check below turns away.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = path + ": not a regular file";
        return false;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    if (!qwfile::read_all(fd, std::string::npos - 1, text)) {
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::size_t at = 0;
    while (text.size() - at >= 8) {
        const uint32_t n = get32(text.data() + at);
        const uint32_t crc = get32(text.data() + at + 4);
        // The loop condition guarantees 8 bytes here, so the subtraction cannot wrap. A length of
        // at least 1 is what makes payload[0] readable below.
        if (n == 0 || n > kMostPayload || text.size() - at - 8 < n) break;
        const std::string payload = text.substr(at + 8, n);
        if (qwacct::history_crc32(0, payload.data(), payload.size()) != crc) break;
        std::size_t p = 1;
        std::string id, bytes;
        // Both texts must fill the payload exactly; leftover bytes count as damage even when the
        // checksum matches.
        if (payload[0] == 'R' && get_text(payload, p, id) && get_text(payload, p, bytes) && p == payload.size() &&
            !id.empty() && !bytes.empty()) {
            auto it = live_.find(id);
            // A later record for the same id replaces the earlier one, so the old size comes off
            // first: 300 bytes replaced by 500 raise live_bytes_ by 200.
            if (it != live_.end()) live_bytes_ -= it->second.size();
            live_[id] = bytes;
            live_bytes_ += bytes.size();
        } else if (payload[0] == 'X' && get_text(payload, p, id) && p == payload.size() && !id.empty()) {
            auto it = live_.find(id);
            if (it != live_.end()) {
                live_bytes_ -= it->second.size();
                live_.erase(it);
            }
        } else {
            break;
        }
        at += 8 + n;
    }
    // at is the end of the last good record. Everything behind it goes, so that new records follow
    // directly on one that replay accepts.
    if (at != text.size()) {
        why = "the last " + std::to_string(text.size() - at) + " byte(s) do not form a whole record and are cut away";
        if (::ftruncate(fd, static_cast<off_t>(at)) != 0 || ::fsync(fd) != 0) {
            why = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Appends only from here; the descriptor blocks again.
    ::fcntl(fd, F_SETFL, O_APPEND);
    fd_ = fd;
    path_ = path;
    file_bytes_ = at;
    kept = live_;
    return true;
}

bool ReservationJournal::is_open() const {
    std::lock_guard<std::mutex> hold(m_);
    return fd_ >= 0;
}

// Returns true only after fdatasync. file_bytes_ moves on only then, which keeps it the offset a
// failed append is cut back to.
bool ReservationJournal::append_locked(const std::string& payload) {
    if (fd_ < 0) return false;
    const std::string rec = frame(payload);
    if (!qwfile::write_all(fd_, rec) || ::fdatasync(fd_) != 0) {
        // What was written of it is cut away again, so the file stays whole.
        ::ftruncate(fd_, static_cast<off_t>(file_bytes_));
        return false;
    }
    file_bytes_ += rec.size();
    return true;
}

bool ReservationJournal::compact_locked() {
    const std::string temp = path_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::string all;
    for (const auto& l : live_) all += frame(reservation_payload(l.first, l.second));
    // Synced before the rename, so the journal's name does not come to point at content still
    // unwritten.
    bool ok = qwfile::write_all(fd, all) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    qwfile::sync_directory_of(path_);
    // fd_ still refers to the replaced file; appends through it would not reach the one now at
    // path_.
    const int again = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (again < 0) return false;
    ::close(fd_);
    fd_ = again;
    file_bytes_ = all.size();
    return true;
}

bool ReservationJournal::keep(const std::string& id, const std::string& bytes) {
    // Replay stops at a record with an empty id or empty bytes, so none may be written.
    if (id.empty() || bytes.empty()) return false;
    std::lock_guard<std::mutex> hold(m_);
    if (!append_locked(reservation_payload(id, bytes))) return false;
    auto it = live_.find(id);
    if (it != live_.end()) live_bytes_ -= it->second.size();
    live_[id] = bytes;
    live_bytes_ += bytes.size();
    // live_bytes_ counts only the reservations' bytes; the 64 per entry allows for id and framing
    // (17 bytes besides the id). With 100 reservations of 400,000 bytes in all, a 2 MiB file is
    // rewritten: 524,288 > 406,400. The result is ignored because the record is already on disk.
    if (file_bytes_ > kCompactAt && file_bytes_ / 4 > live_bytes_ + 64 * live_.size()) compact_locked();
    return true;
}

// An id that is not live counts as dropped and writes nothing, so repeating a drop is harmless.
bool ReservationJournal::drop(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_);
    auto it = live_.find(id);
    if (it == live_.end()) return true;
    if (!append_locked(end_payload(id))) return false;
    live_bytes_ -= it->second.size();
    live_.erase(it);
    if (file_bytes_ > kCompactAt && file_bytes_ / 4 > live_bytes_ + 64 * live_.size()) compact_locked();
    return true;
}

std::size_t ReservationJournal::live_count() const {
    std::lock_guard<std::mutex> hold(m_);
    return live_.size();
}

std::size_t ReservationJournal::file_bytes() const {
    std::lock_guard<std::mutex> hold(m_);
    return file_bytes_;
}
