/*
 * Turns the host-to-number map into checked text and back, and moves that text to and from disk.
 * Saving formats the map and swaps the finished file into place; reading checks the file's kind
 * and size, then hands its text to the parser, which accepts one whole well-formed file or
 * nothing. Writer and parser share the title line, the host test and the check-sum line, so a
 * change to the format has to be made on both sides.
 */
#include "state/ReservationNumberFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "acct/History.h"
#include "util/FileText.h"

namespace {

const char kHead[] = "QWRT reservation numbers 1\n";
// A file far beyond any cluster's hosts is not read.
constexpr off_t kMostBytes = 16 << 20;

// A blank fails isgraph, so the first blank on a line is the one between host and number. The cast
// is needed because isgraph is undefined for a negative char, which a byte above 127 can be.
bool host_fits(const std::string& host) {
    if (host.empty() || host.size() > kLongestReservationHost) return false;
    for (char ch : host)
        if (!std::isgraph(static_cast<unsigned char>(ch))) return false;
    return true;
}

std::string crc_line(const std::string& body) {
    char b[32];
    std::snprintf(b, sizeof b, "crc %08x\n", qwacct::history_crc32(0, body.data(), body.size()));
    return b;
}

}  // namespace

bool reservation_host_fits(const std::string& host) { return host_fits(host); }

std::string format_reservation_numbers(const ReservationNumbers& numbers) {
    std::string body = kHead;
    for (const auto& n : numbers) {
        // A number of 0 or less is left out silently too; the parser would refuse the whole file
        // for such a line.
        if (!host_fits(n.first) || n.second <= 0) continue;
        body += n.first;
        body += ' ';
        body += std::to_string(n.second);
        body += '\n';
    }
    return body + crc_line(body);
}

bool parse_reservation_numbers(const std::string& text, ReservationNumbers& numbers, std::string& why) {
    numbers.clear();
    const std::size_t head = std::strlen(kHead);
    if (text.compare(0, head, kHead) != 0) {
        why = "it does not begin with its title line";
        return false;
    }
    // The last line is the check sum of all before it.
    if (text.empty() || text.back() != '\n') {
        why = "its last line is cut off";
        return false;
    }
    // The search starts before the final newline, so it finds the end of the line above the check
    // sum. With no hosts that is the title's own newline: last is 26, last + 1 equals head (27),
    // and the file is valid but empty. The title alone gives npos.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    if (last == std::string::npos || last + 1 < head) {
        why = "it has no check sum";
        return false;
    }
    const std::string body = text.substr(0, last + 1);
    if (text.compare(last + 1, std::string::npos, crc_line(body)) != 0) {
        why = "its check sum does not match";
        return false;
    }
    std::size_t at = head;
    while (at < body.size()) {
        const std::size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end - at);
        at = end + 1;
        const std::size_t blank = line.find(' ');
        const std::string host = blank == std::string::npos ? std::string() : line.substr(0, blank);
        const std::string digits = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        // At most ten digits keep n well inside 64 bits, so its range can be tested after the
        // loop. Refusing a leading 0 also refuses the number 0. "n1 42" gives n = 4, then 42; in
        // "n1 4 2" the second blank lands in digits and fails.
        bool ok = host_fits(host) && !digits.empty() && digits.size() <= 10 && digits[0] != '0';
        int64_t n = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9') ok = false;
            n = n * 10 + (ch - '0');
        }
        if (!ok || n > 0x7fffffffLL || numbers.count(host)) {
            why = "the line \"" + line + "\" is no host and number";
            numbers.clear();
            return false;
        }
        numbers[host] = n;
    }
    return true;
}

bool save_reservation_numbers(const std::string& path, const ReservationNumbers& numbers, std::string& why) {
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = temp + ": " + std::strerror(errno);
        return false;
    }
    // The sync comes before the rename; otherwise a crash could leave the real name on a file
    // whose bytes never reached the disk.
    bool ok = qwfile::write_all(fd, format_reservation_numbers(numbers)) && ::fsync(fd) == 0;
    const int e = errno;
    if (::close(fd) != 0 && ok) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        why = temp + ": " + std::strerror(errno ? errno : e);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is made durable with its directory.
    qwfile::sync_directory_of(path);
    return true;
}

int read_reservation_numbers(const std::string& path, ReservationNumbers& numbers, std::string& why) {
    numbers.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // Tested on the open descriptor, so the answer holds for the very file read below even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMostBytes) {
        ::close(fd);
        why = "it is no file of reservation numbers";
        return -1;
    }
    std::string text;
    if (!qwfile::read_all(fd, static_cast<std::size_t>(kMostBytes), text)) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return parse_reservation_numbers(text, numbers, why) ? 1 : -1;
}
