/*
 * Reads and writes a job queue kept as two files, a ".dir" of fixed-size entries and a ".pag" of
 * checksummed records, and rewrites OpSys comparisons in job command files. Each ".dir" entry
 * gives a job's number and the offset and length of its record; store appends the record and then
 * its entry, and scan follows the entries in order and checks each record before handing the job
 * on. Both share the two descriptors opened by the constructor, and work only while the database
 * is ok. The rewriting functions are independent of the database and work on strings alone.
 */
#include "JobQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "Journal.h"
#include "RecordBytes.h"

namespace {

// Each file begins with its own eight bytes, so entries and records start at offset 8 and one file
// cannot be taken for the other.
const char kPagMagic[8] = {'Q', 'W', 'O', 'P', 'A', 'G', '0', '1'};
const char kDirMagic[8] = {'Q', 'W', 'O', 'D', 'I', 'R', '0', '1'};
// Four 32-bit fields: job number, high and low half of the record's offset, and payload length.
constexpr std::size_t kEntry = 16;
// The payload length and its checksum, 32 bits each, stand before every payload in the ".pag"
// file.
constexpr std::size_t kRecordHeader = 8;

// Reads a big-endian number: the bytes 0, 0, 1, 2 give 258. They are read as unsigned, since a
// signed char of 0x80 or more would spread its sign into the higher bits.
uint32_t get32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// Repeats until all of len is read, as pread may return less or be interrupted. Reaching the end
// of the file early counts as failure.
bool read_at(int fd, char* data, std::size_t len, uint64_t at) {
    while (len > 0) {
        const ssize_t n = ::pread(fd, data, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

bool write_at(int fd, const char* data, std::size_t len, uint64_t at) {
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

uint64_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// High half first, the order in which decode_om_job puts the two halves together again.
void put64(std::string& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v >> 32));
    put32(out, static_cast<uint32_t>(v));
}

}  // namespace

// The fields have no tags, so their order is the format: decode_om_job must read exactly this
// sequence. The leading 'O' marks the kind of record.
std::string encode_om_job(const OmJob& j) {
    std::string out = "O";
    put32(out, static_cast<uint32_t>(j.number));
    put32(out, static_cast<uint32_t>(j.number2));
    put32(out, j.uid);
    put32(out, static_cast<uint32_t>(j.queue_date));
    put32(out, static_cast<uint32_t>(j.steps));
    put64(out, j.value64);
    put32(out, j.value32);
    put32(out, static_cast<uint32_t>(j.cluster));
    for (const std::string* t : {&j.name, &j.owner, &j.file_name, &j.initial_dir, &j.text}) put_text(out, *t);
    return out;
}

int decode_om_job(const std::string& payload, OmJob& j) {
    if (payload.empty() || payload[0] != 'O') return 0;
    RecordReader rd{payload, 1};
    j.number = static_cast<int32_t>(rd.u32());
    j.number2 = static_cast<int32_t>(rd.u32());
    j.uid = rd.u32();
    j.queue_date = static_cast<int32_t>(rd.u32());
    j.steps = static_cast<int32_t>(rd.u32());
    // Read in a statement of its own: C++ does not fix the order in which the two sides of | are
    // evaluated, so two reads in one expression could swap the halves.
    const uint64_t high = rd.u32();
    j.value64 = (high << 32) | rd.u32();
    j.value32 = rd.u32();
    j.cluster = static_cast<int32_t>(rd.u32());
    j.name = rd.text();
    j.owner = rd.text();
    j.file_name = rd.text();
    j.initial_dir = rd.text();
    j.text = rd.text();
    // The payload must be used up exactly, so one that is cut short or has bytes left over is
    // refused, as are numbers or step counts out of range. On failure j may already be partly
    // filled.
    return rd.ok && rd.at == payload.size() && j.number > 0 && j.steps > 0 && j.steps < 100000 ? 1 : 0;
}

// Opens both files or neither: after any failure both descriptors are -1 and error_ holds the
// reason. Flags other than READ_WRITE_CREATE open existing files for reading. O_NOFOLLOW makes the
// open fail when the file name itself is a symbolic link.
JobQueueDatabase::JobQueueDatabase(const std::string& name, int flags, int mode) : name_(name) {
    const bool create = flags == READ_WRITE_CREATE;
    const int oflags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
    const std::string dir = name + ".dir", pag = name + ".pag";
    dir_ = ::open(dir.c_str(), oflags, static_cast<mode_t>(mode));
    if (dir_ < 0) {
        error_ = "Cannot open " + dir + ": " + std::strerror(errno);
        return;
    }
    pag_ = ::open(pag.c_str(), oflags, static_cast<mode_t>(mode));
    if (pag_ < 0) {
        error_ = "Cannot open " + pag + ": " + std::strerror(errno);
        ::close(dir_);
        dir_ = -1;
        return;
    }
    // A new database starts with its two headers; an existing one must
    // have them.
    struct Check {
        int fd;
        const char* magic;
        const std::string& path;
    };
    for (const Check& c : {Check{dir_, kDirMagic, dir}, Check{pag_, kPagMagic, pag}}) {
        char head[8];
        // Creating does not truncate: a header is written only into an empty file, and a file with
        // content must already carry the right one, so opening an existing queue this way keeps
        // its jobs.
        if (create && file_size(c.fd) == 0) {
            if (!write_at(c.fd, c.magic, 8, 0)) error_ = "Cannot write " + c.path + ": " + std::strerror(errno);
        } else if (!read_at(c.fd, head, 8, 0) || std::memcmp(head, c.magic, 8) != 0) {
            error_ = c.path + " is not a job queue file of the older release.";
        }
        if (!error_.empty()) {
            ::close(dir_);
            ::close(pag_);
            dir_ = pag_ = -1;
            return;
        }
    }
}

JobQueueDatabase::~JobQueueDatabase() { close(); }

// Calls fn for each entry in ".dir" order and stops at the first damage with 0 and error_ set.
// Jobs before the damaged entry have been handed out by then, so a caller that needs all or
// nothing must hold them back until it sees 1.
int JobQueueDatabase::scan(const std::function<void(OmJob&)>& fn) {
    if (!ok()) return 0;
    const std::string dir = name_ + ".dir", pag = name_ + ".pag";
    const uint64_t dir_size = file_size(dir_), pag_size = file_size(pag_);
    // The part after the header must be whole entries: 40 bytes hold two (32 / 16), while 45 leave
    // 5 over and are refused.
    if ((dir_size - 8) % kEntry != 0) {
        error_ = dir + " is damaged: it ends in the middle of an entry (" + std::to_string(dir_size) + " bytes).";
        return 0;
    }
    std::string payload;
    for (uint64_t at = 8; at < dir_size; at += kEntry) {
        char e[kEntry];
        if (!read_at(dir_, e, kEntry, at)) {
            error_ = "Cannot read " + dir + ": " + std::strerror(errno);
            return 0;
        }
        const uint32_t number = get32(e);
        const uint64_t offset = (uint64_t(get32(e + 4)) << 32) | get32(e + 8);
        const uint32_t length = get32(e + 12);
        const std::string where = " (the entry at offset " + std::to_string(at) + " of " + dir + ", job " +
                                  std::to_string(number) + ")";
        // The order matters: the length is bounded before the buffer is sized by it, and the
        // offset is known to be within the file before it is subtracted, so the unsigned
        // difference cannot wrap around.
        if (length > Journal::kMaxRecord || offset < 8 || offset > pag_size ||
            pag_size - offset < kRecordHeader + uint64_t(length)) {
            error_ = pag + " is damaged: the record" + where + " lies outside the file.";
            return 0;
        }
        char h[kRecordHeader];
        payload.resize(length);
        if (!read_at(pag_, h, kRecordHeader, offset) ||
            (length && !read_at(pag_, &payload[0], length, offset + kRecordHeader))) {
            error_ = "Cannot read " + pag + ": " + std::strerror(errno);
            return 0;
        }
        OmJob job;
        // The length stands in both files and the number in both entry and payload; they must
        // agree, and the checksum must match, before the job is passed on.
        if (get32(h) != length || get32(h + 4) != journal_crc32(payload.data(), payload.size()) ||
            !decode_om_job(payload, job) || static_cast<uint32_t>(job.number) != number) {
            error_ = pag + " is damaged: the record" + where + " does not check.";
            return 0;
        }
        fn(job);
    }
    return 1;
}

// Appends one job; returns 0, or -1 on failure. Nothing is looked up or replaced, so storing the
// same number twice makes two entries. The data is forced to disk in close, not here.
int JobQueueDatabase::store(const OmJob& job) {
    if (!ok()) return -1;
    const std::string payload = encode_om_job(job);
    if (payload.size() > Journal::kMaxRecord) return -1;
    std::string rec;
    put32(rec, static_cast<uint32_t>(payload.size()));
    put32(rec, journal_crc32(payload.data(), payload.size()));
    rec += payload;
    // The record goes to the end of the ".pag" file. In a new file that is offset 8; after a
    // payload of 100 bytes the next record starts at 8 + 8 + 100 = 116.
    const uint64_t offset = file_size(pag_);
    std::string entry;
    put32(entry, static_cast<uint32_t>(job.number));
    put32(entry, static_cast<uint32_t>(offset >> 32));
    put32(entry, static_cast<uint32_t>(offset));
    put32(entry, static_cast<uint32_t>(payload.size()));
    // The record is written before its entry. If the second write does not happen, the ".pag" file
    // holds some bytes that no entry points to, and scan does not look at them; the other order
    // could leave an entry without its record.
    if (!write_at(pag_, rec.data(), rec.size(), offset)) return -1;
    return write_at(dir_, entry.data(), entry.size(), file_size(dir_)) ? 0 : -1;
}

// Syncs and closes both files, carrying on with the second if the first fails, and returns -1 if
// either had an error. The descriptors become -1, so the destructor's call after an explicit close
// does nothing.
int JobQueueDatabase::close() {
    int rc = 0;
    for (int* fd : {&dir_, &pag_}) {
        if (*fd < 0) continue;
        if (::fsync(*fd) != 0 && errno != EINVAL && errno != EBADF) rc = -1;
        if (::close(*fd) != 0) rc = -1;
        *fd = -1;
    }
    return rc;
}

// ---- the OpSys rewrite ----

int rewrite_opsys(std::string& expr, const std::string& replacement) {
    // The two-character operators come first, because the first match wins: with "<" ahead, "<="
    // would match as "<" and the "=" left over would hide the quote.
    static const char* const kOps[] = {"!=", "==", "=<", "=>", "<=", ">=", "<", ">"};
    static const std::string kName = "OpSys";
    if (expr.empty()) return 0;
    std::string out;
    std::size_t copy = 0, scan = 0;
    int replaced = 0;
    for (;;) {
        const std::size_t at = expr.find(kName, scan);
        if (at == std::string::npos) break;
        scan = at + kName.size();
        // Skips a name that merely ends in OpSys, such as MyOpSys. A longer name such as
        // OpSysLevel drops out below, since no operator follows.
        if (at > 0 && std::isalnum(static_cast<unsigned char>(expr[at - 1]))) continue;
        std::size_t p = scan;
        while (p < expr.size() && (expr[p] == ' ' || expr[p] == '\t')) ++p;
        std::size_t op_len = 0;
        for (const char* op : kOps) {
            const std::size_t n = std::strlen(op);
            if (expr.compare(p, n, op) == 0) {
                op_len = n;
                break;
            }
        }
        if (op_len == 0) continue;
        p += op_len;
        while (p < expr.size() && (expr[p] == ' ' || expr[p] == '\t')) ++p;
        if (p >= expr.size() || expr[p] != '"') continue;
        // Text up to the opening quote is copied as it is, then the replacement takes the place of
        // the quoted value with both its quotes, so it must bring its own. With "\"Linux\"" as
        // replacement, OpSys == "X" && a becomes OpSys == "Linux" && a.
        out.append(expr, copy, p - copy);
        out += replacement;
        const std::size_t close = expr.find('"', p + 1);
        // Without a closing quote, the value runs to the end of the expression and is replaced
        // whole.
        copy = scan = close == std::string::npos ? expr.size() : close + 1;
        ++replaced;
    }
    if (copy < expr.size()) out.append(expr, copy, std::string::npos);
    expr.swap(out);
    return replaced;
}

// Applies rewrite_opsys to the values of requirements and preferences lines and returns the number
// of replacements. Other lines, and a missing newline at the end of the text, stay as they were.
int rewrite_command_file_opsys(std::string& text, const std::string& replacement) {
    std::string out;
    out.reserve(text.size());
    int replaced = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        const bool has_newline = end != std::string::npos;
        if (!has_newline) end = text.size();
        std::string line = text.substr(begin, end - begin);
        // "#", blanks, "@", blanks, the keyword, blanks, "=".
        std::size_t p = 0;
        auto blanks = [&] {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        };
        blanks();
        if (p < line.size() && line[p] == '#') {
            ++p;
            blanks();
            if (p < line.size() && line[p] == '@') {
                ++p;
                blanks();
                std::size_t k = p;
                while (k < line.size() && std::isalpha(static_cast<unsigned char>(line[k]))) ++k;
                std::string keyword = line.substr(p, k - p);
                // The keyword is compared in lower case, but this is a copy; the line keeps its
                // own spelling.
                for (char& ch : keyword) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                p = k;
                blanks();
                if ((keyword == "requirements" || keyword == "preferences") && p < line.size() && line[p] == '=') {
                    std::string value = line.substr(p + 1);
                    replaced += rewrite_opsys(value, replacement);
                    // Everything up to and including the "=" is kept, so a change touches the
                    // value alone.
                    line = line.substr(0, p + 1) + value;
                }
            }
        }
        out += line;
        if (has_newline) out += '\n';
        // After a last line without newline, end is the text's size, so begin passes it and the
        // loop ends.
        begin = end + 1;
    }
    text.swap(out);
    return replaced;
}
