/*
 * Saves a set of user names as one checksummed text file and reads it back, accepting it only
 * whole. Both directions share the header, the name test and the checksum line, so changing one of
 * these makes files already saved unreadable or alters which names they may hold. A failed read
 * leaves the set empty.
 */
#include "state/FavouredUsers.h"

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

const char kHead[] = "QWRT favoured users 1\n";
constexpr off_t kMostBytes = 4 << 20;

// Spaces, newlines and control characters fail, so a name fills exactly one line.
bool user_fits(const std::string& user) {
    if (user.empty() || user.size() > 255) return false;
    for (char ch : user)
        if (!std::isgraph(static_cast<unsigned char>(ch))) return false;
    return true;
}

std::string crc_line(const std::string& body) {
    char b[32];
    std::snprintf(b, sizeof b, "crc %08x\n", qwacct::history_crc32(0, body.data(), body.size()));
    return b;
}

}  // namespace

bool save_favoured_users(const std::string& path, const std::set<std::string>& users, std::string& why) {
    std::string body = kHead;
    // A name that does not fit is left out, because reading it back would refuse the whole file.
    for (const std::string& u : users)
        if (user_fits(u)) body += u + "\n";
    body += crc_line(body);
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = temp + ": " + std::strerror(errno);
        return false;
    }
    // The data is synced before the rename, or a crash could leave the final name on a partial
    // file.
    bool ok = qwfile::write_all(fd, body) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        why = temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    qwfile::sync_directory_of(path);
    return true;
}

int read_favoured_users(const std::string& path, std::set<std::string>& users, std::string& why) {
    users.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular file check then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMostBytes) {
        ::close(fd);
        why = "it is no file of favoured users";
        return -1;
    }
    std::string text;
    if (!qwfile::read_all(fd, static_cast<std::size_t>(kMostBytes), text)) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::close(fd);
    const std::size_t head = std::strlen(kHead);
    if (text.compare(0, head, kHead) != 0 || text.empty() || text.back() != '\n') {
        why = "it is not whole";
        return -1;
    }
    // Starting before the final newline finds the end of the line above the checksum. An empty set
    // gives last + 1 == head (22) and passes; the header alone gives npos.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    if (last == std::string::npos || last + 1 < head) {
        why = "it has no check sum";
        return -1;
    }
    const std::string body = text.substr(0, last + 1);
    if (text.compare(last + 1, std::string::npos, crc_line(body)) != 0) {
        why = "its check sum does not match";
        return -1;
    }
    std::size_t at = head;
    while (at < body.size()) {
        // The body ends in a newline, so this search always finds one.
        const std::size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end - at);
        at = end + 1;
        if (!user_fits(line)) {
            why = "the line \"" + line + "\" is no user name";
            users.clear();
            return -1;
        }
        users.insert(line);
    }
    return 1;
}
