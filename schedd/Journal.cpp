#include "Journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const char kMagic[4] = {'Q', 'W', 'J', '1'};
constexpr std::size_t kHeader = 12;

void put32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

uint32_t get32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// The whole of len bytes at offset at, through pwrite or pread.
template <class Io, class Buf>
bool io_all(Io io, int fd, Buf data, std::size_t len, uint64_t at) {
    while (len > 0) {
        const ssize_t n = io(fd, data, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t len, uint64_t at) { return io_all(::pwrite, fd, data, len, at); }
bool read_all(int fd, char* data, std::size_t len, uint64_t at) { return io_all(::pread, fd, data, len, at); }

}  // namespace

uint32_t journal_crc32(const void* data, std::size_t len) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

int Journal::open(const std::string& path, const std::function<void(uint64_t, const std::string&)>& visit,
                  std::string& note, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": cannot open the journal: " + std::strerror(errno);
        return 0;
    }
    return open_fd(fd, path, visit, note, error);
}

bool Journal::lock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

int Journal::open_fd(int fd, const std::string& path, const std::function<void(uint64_t, const std::string&)>& visit,
                     std::string& note, std::string& error) {
    note.clear();
    path_ = path;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return 0;
    }
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // Read the file in large pieces; records are parsed from the buffer.
    std::string buf;
    buf.resize(static_cast<std::size_t>(file_size));
    if (file_size && !read_all(fd_, &buf[0], buf.size(), 0)) {
        error = path + ": cannot read the journal: " + std::strerror(errno);
        return 0;
    }
    // A whole record at offset at: its payload length, or -1 with why set.
    auto whole = [&](uint64_t at, std::string& why) -> int64_t {
        if (file_size - at < kHeader) {
            why = "a record header is cut short";
            return -1;
        }
        const char* h = buf.data() + at;
        if (std::memcmp(h, kMagic, 4) != 0) {
            why = "a record does not start with the journal's mark";
            return -1;
        }
        const uint32_t len = get32(h + 4), crc = get32(h + 8);
        if (len > kMaxRecord || len > file_size - at - kHeader) {
            why = "a record is longer than the rest of the file";
            return -1;
        }
        if (journal_crc32(h + kHeader, len) != crc) {
            why = "a record's checksum does not match";
            return -1;
        }
        return len;
    };
    uint64_t at = 0;
    std::string why, skipped;
    while (at < file_size) {
        const int64_t len = whole(at, why);
        if (len < 0) {
            // Damage inside the file (whole records follow) is stepped over
            // and left in place, so that nothing behind it is lost; damage
            // that runs to the end is a torn or foreign tail, cut off below.
            uint64_t next = at + 1;
            std::string ignored;
            while (next + kHeader <= file_size) {
                const char* found = static_cast<const char*>(
                    memmem(buf.data() + next, file_size - next, kMagic, sizeof kMagic));
                if (!found) {
                    next = file_size;
                    break;
                }
                next = static_cast<uint64_t>(found - buf.data());
                if (whole(next, ignored) >= 0) break;
                ++next;
            }
            if (next + kHeader > file_size) break;
            if (!skipped.empty()) skipped += "; ";
            skipped += why + " at offset " + std::to_string(at) + " (" + std::to_string(next - at) +
                       " bytes stepped over)";
            at = next;
            continue;
        }
        visit(at + kHeader, std::string(buf.data() + at + kHeader, static_cast<std::size_t>(len)));
        at += kHeader + static_cast<uint64_t>(len);
    }
    if (!skipped.empty()) note = path + ": damaged records skipped: " + skipped;
    if (at < file_size) {
        // Keep the damaged bytes for inspection, then cut them off so that
        // new records follow the last whole one.
        const std::string aside = path + ".damaged." + std::to_string(static_cast<long long>(::time(nullptr))) +
                                  "." + std::to_string(at);
        // A new file only: the spool may be another daemon's, taken over,
        // and nothing planted there under that name is written through.
        const int out = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out >= 0) {
            write_all(out, buf.data(), buf.size(), 0);
            ::fsync(out);
            ::close(out);
        }
        if (::ftruncate(fd_, static_cast<off_t>(at)) != 0 || ::fsync(fd_) != 0) {
            error = path + ": cannot cut the damaged end of the journal: " + std::strerror(errno);
            return 0;
        }
        if (!note.empty()) note += "\n";
        note += path + ": " + why + " at offset " + std::to_string(at) + "; the " + std::to_string(file_size - at) +
                " bytes from there were dropped (copy kept in " + aside + ")";
    }
    end_ = tail_ = written_ = at;
    return 1;
}

int64_t Journal::append(const std::string& payload) {
    if (payload.size() > kMaxRecord) return -1;
    char h[kHeader];
    std::memcpy(h, kMagic, 4);
    put32(h + 4, static_cast<uint32_t>(payload.size()));
    put32(h + 8, journal_crc32(payload.data(), payload.size()));
    std::unique_lock<std::mutex> lk(mutex_);
    if (failed_ || fd_ < 0) return -1;
    const uint64_t offset = tail_ + kHeader;
    pending_.append(h, kHeader);
    pending_.append(payload);
    tail_ += kHeader + payload.size();
    const uint64_t mine = ++next_seq_;
    while (durable_seq_ < mine && !failed_) {
        if (writing_ || written_seq_ >= mine) {
            // Another caller is writing, or has written this record and
            // is syncing it.
            flushed_.wait(lk);
            continue;
        }
        // This caller writes everything pending, its own record among it,
        // in file order, then syncs.  The next batch may be written and
        // synced while this sync is still under way: the kernel merges
        // overlapping syncs, where waiting for each other would cost a
        // whole device flush each.  A sync covers every byte written
        // before it began, so the latest one to finish tells how far the
        // file is durable.
        writing_ = true;
        std::string batch;
        batch.swap(pending_);
        const uint64_t upto = next_seq_, at = written_;
        lk.unlock();
        const bool wrote = write_all(fd_, batch.data(), batch.size(), at);
        lk.lock();
        writing_ = false;
        if (!wrote) {
            failed_ = true;
            flushed_.notify_all();
            break;
        }
        written_ += batch.size();
        written_seq_ = upto;
        const uint64_t durable_end = written_;
        flushed_.notify_all();
        lk.unlock();
        const bool synced = ::fdatasync(fd_) == 0;
        lk.lock();
        ++flushes_;
        // After a failed sync nothing later counts as durable: the pages
        // whose write-back failed may be among those a later sync covers.
        if (!synced) failed_ = true;
        if (!failed_ && upto > durable_seq_) {
            durable_seq_ = upto;
            end_ = durable_end;
        }
        flushed_.notify_all();
    }
    return durable_seq_ < mine ? -1 : static_cast<int64_t>(offset);
}

int Journal::read_at(uint64_t offset, std::string& payload) const {
    if (fd_ < 0 || offset < kHeader) return 0;
    char h[kHeader];
    if (!read_all(fd_, h, kHeader, offset - kHeader) || std::memcmp(h, kMagic, 4) != 0) return 0;
    const uint32_t len = get32(h + 4), crc = get32(h + 8);
    if (len > kMaxRecord) return 0;
    payload.resize(len);
    if (len && !read_all(fd_, &payload[0], len, offset)) return 0;
    return journal_crc32(payload.data(), payload.size()) == crc ? 1 : 0;
}

uint64_t Journal::size() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return end_;
}

uint64_t Journal::flushes() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return flushes_;
}
