/*
 * Keeps a shared secret read from a hexadecimal text file and computes and checks message tags
 * with it. load() refuses a file at the first check it fails and sets length_ only once the
 * decoded bytes are in key_; hmac() takes a length_ above 0 as the sign that a key is present.
 * verify() recomputes the tag through hmac() and compares the two. generate() needs no object and
 * writes a file in the form load() reads. Local buffers that held key bytes, key text or a
 * recomputed tag are wiped before the methods return.
 */
#include "security/ClusterKey.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/Debug.h"
#include "security/Crypto.h"
#include "util/QwString.h"

namespace {

// Callers must use the returned pointer, not buf, and only while buf is still in scope.
const char* errno_text(int err, char* buf, std::size_t size) {
    // The GNU strerror_r answers a pointer that may or may not be buf.
    return strerror_r(err, buf, size);
}

// The -1 for a non-digit lets load() check the whole text first and then decode it without testing
// again. 'f' gives 'f' - 'a' + 10 = 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void refuse(const char* path, const string& why) {
    dprintfx(D_ALWAYS, "ClusterKey: key file %s refused: %s\n", path ? path : "(null)", why.chars());
}

// Reads at most cap bytes from fd into buf; answers the count, or -1 with
// errno set.  Stops at end of file or when cap bytes are in.
long read_bounded(int fd, char* buf, long cap) {
    long have = 0;
    while (have < cap) {
        ssize_t n = ::read(fd, buf + have, static_cast<std::size_t>(cap - have));
        if (n < 0) {
            // A signal arrived before any byte was read; have is unchanged, so the same read is
            // simply tried again.
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        have += n;
    }
    return have;
}

// write() may take fewer bytes than asked, so the loop goes on from done until all are out. On
// false, errno is still that of the failed write, and generate() reports it.
bool write_all(int fd, const char* buf, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ClusterKey::ClusterKey() : length_(0) { std::memset(key_, 0, sizeof key_); }

ClusterKey::~ClusterKey() { clear(); }

void ClusterKey::clear() {
    // The whole array is wiped, not just the first length_ bytes, so the result does not depend on
    // length_ being right.
    qwcrypto::cleanse(key_, sizeof key_);
    length_ = 0;
}

int ClusterKey::load(const char* path) {
    // Clearing before the first check is what leaves the object empty on every refusal below.
    clear();
    if (!path || !*path) {
        refuse(path, "no file name given");
        return 0;
    }

    char errbuf[128];
    // O_NONBLOCK keeps the open from waiting on a FIFO; the file is checked
    // to be a regular one right after.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        struct stat lst;
        // With O_NOFOLLOW, ELOOP means either that the last part of the path is a link or that too
        // many links were met on the way there; lstat() tells the two apart. err was saved first
        // because lstat() may change errno.
        if (err == ELOOP && ::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode))
            refuse(path, "it is a symbolic link");
        else
            refuse(path, string::format("cannot open it: %s", errno_text(err, errbuf, sizeof errbuf)));
        return 0;
    }

    struct stat st;
    // The open descriptor is examined, not the path, so the checks hold for the very file read
    // below even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        refuse(path, string::format("cannot examine it: %s", errno_text(err, errbuf, sizeof errbuf)));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(path, "it is not a regular file");
        return 0;
    }
    uid_t me = ::geteuid();
    if (st.st_uid != me) {
        ::close(fd);
        refuse(path, string::format("it is owned by uid %u, not by uid %u of this process",
                                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me)));
        return 0;
    }
    // Any group or other bit refuses the file: 0640 & 077 is 040 and fails, 0400 & 077 is 0 and
    // passes.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        refuse(path, string::format("its mode %04o gives group or others access; it must be 0600 or stricter",
                                    static_cast<unsigned>(st.st_mode & 07777)));
        return 0;
    }

    // The one extra byte shows an oversized file without asking for its size: a 5000-byte file
    // fills all 4097 bytes, and 4097 > MAX_FILE_BYTES refuses it.
    char text[MAX_FILE_BYTES + 1];
    long have = read_bounded(fd, text, sizeof text);
    // Saved at once because close() may overwrite errno; it has meaning only when have is
    // negative.
    int read_err = errno;
    ::close(fd);

    int result = 0;
    string why;
    if (have < 0) {
        why = string::format("cannot read it: %s", errno_text(read_err, errbuf, sizeof errbuf));
    } else if (have > MAX_FILE_BYTES) {
        why = string::format("it is larger than %d bytes", MAX_FILE_BYTES);
    } else {
        // The digits end up in text[from, to). A file that is empty or all blanks gives digits =
        // 0, which passes the hex and even tests and is refused by the minimum length as 0 bytes
        // of key.
        long from = 0, to = have;
        while (from < to && is_blank(text[from])) ++from;
        while (to > from && is_blank(text[to - 1])) --to;
        long digits = to - from;
        bool hex = true;
        for (long i = from; i < to && hex; ++i) hex = hex_value(text[i]) >= 0;
        if (!hex) {
            why = "it holds something other than hexadecimal digits";
        } else if (digits % 2 != 0) {
            why = "it holds an odd number of hexadecimal digits";
        } else if (digits / 2 < MIN_KEY_BYTES) {
            why = string::format("it holds %ld bytes of key, at least %d are needed", digits / 2, MIN_KEY_BYTES);
        } else if (digits / 2 > MAX_KEY_BYTES) {
            why = string::format("it holds %ld bytes of key, at most %d are allowed", digits / 2, MAX_KEY_BYTES);
        } else {
            int n = static_cast<int>(digits / 2);
            // The first digit of a pair is the high half: "3f" becomes 3 << 4 | 15 = 63. The
            // length tests above keep n within key_.
            for (int i = 0; i < n; ++i)
                key_[i] = static_cast<unsigned char>(hex_value(text[from + 2 * i]) << 4 |
                                                     hex_value(text[from + 2 * i + 1]));
            length_ = n;
            result = 1;
        }
    }
    qwcrypto::cleanse(text, sizeof text);
    if (!result) refuse(path, why);
    return result;
}

int ClusterKey::hmac(const void* data, std::size_t len, unsigned char tag[TAG_BYTES]) const {
    // Gives the HMAC call a valid address when data is null. The length is then forced to 0, so
    // null data yields the tag of an empty message whatever len says.
    static const unsigned char nothing = 0;
    if (length_ <= 0) {
        std::memset(tag, 0, TAG_BYTES);
        return 0;
    }
    unsigned int out_len = 0;
    if (!qwcrypto::hmac_sha256(key_, length_, data ? static_cast<const unsigned char*>(data) : &nothing,
                               data ? len : 0, tag, &out_len) ||
        out_len != static_cast<unsigned int>(TAG_BYTES)) {
        // Wiped so that the caller cannot pick up a partial tag after a failure.
        qwcrypto::cleanse(tag, TAG_BYTES);
        return 0;
    }
    return 1;
}

int ClusterKey::verify(const void* data, std::size_t len, const unsigned char tag[TAG_BYTES]) const {
    unsigned char mine[TAG_BYTES];
    // A missing tag is caught before any computing, and a failed hmac() counts as a mismatch.
    if (!tag || !hmac(data, len, mine)) {
        qwcrypto::cleanse(mine, sizeof mine);
        return 0;
    }
    int same = qwcrypto::compare(mine, tag, TAG_BYTES) == 0;
    qwcrypto::cleanse(mine, sizeof mine);
    return same;
}

int ClusterKey::generate(const char* path) {
    char errbuf[128];
    if (!path || !*path) {
        dprintfx(D_ALWAYS, "ClusterKey: cannot create key file %s: no file name given\n", "(null)");
        return 0;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "ClusterKey: cannot create key file %s: %s\n", path, errno_text(err, errbuf, sizeof errbuf));
        return 0;
    }

    unsigned char key[GENERATED_KEY_BYTES];
    // Holds 64 digits and the newline, 65 bytes, with no terminating null; that is why sizeof text
    // below is exactly what gets written.
    char text[2 * GENERATED_KEY_BYTES + 1];
    static const char digits[] = "0123456789abcdef";
    string why;
    bool ok = true;
    // The umask may have taken bits away from 0600, never added any; set the
    // mode outright so the owner can read the file back.
    if (::fchmod(fd, 0600) != 0) {
        why = string::format("cannot set its mode: %s", errno_text(errno, errbuf, sizeof errbuf));
        ok = false;
    }
    if (ok && !qwcrypto::random_bytes(key, sizeof key)) {
        why = "no random bytes could be had";
        ok = false;
    }
    if (ok) {
        for (int i = 0; i < GENERATED_KEY_BYTES; ++i) {
            text[2 * i] = digits[key[i] >> 4];
            text[2 * i + 1] = digits[key[i] & 0xf];
        }
        text[2 * GENERATED_KEY_BYTES] = '\n';
        // fsync() brings out disk errors here, while the file can still be given up, rather than
        // after success was answered.
        if (!write_all(fd, text, sizeof text) || ::fsync(fd) != 0) {
            why = string::format("cannot write it: %s", errno_text(errno, errbuf, sizeof errbuf));
            ok = false;
        }
    }
    // Done on success and failure alike. Any errno of an earlier step is already in why, so
    // nothing here can disturb the message.
    qwcrypto::cleanse(key, sizeof key);
    qwcrypto::cleanse(text, sizeof text);
    // A close error is reported only when nothing failed before, so the first reason is the one
    // logged.
    if (::close(fd) != 0 && ok) {
        why = string::format("cannot write it: %s", errno_text(errno, errbuf, sizeof errbuf));
        ok = false;
    }
    // O_EXCL means this call created the file, so removing it destroys no earlier key. Left in
    // place, it would also make the next generate() on this path fail.
    if (!ok) {
        ::unlink(path);
        dprintfx(D_ALWAYS, "ClusterKey: cannot create key file %s: %s\n", path, why.chars());
        return 0;
    }
    return 1;
}
