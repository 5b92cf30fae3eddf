#include "dcesec_registry.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "dcesec_wire.h"

namespace dcesec {

std::string registry_path(const std::string& dir) { return dir + "/registry"; }

static bool safe_owner(const struct stat& st, bool file) {
    if (st.st_uid != ::geteuid()) return false;
    return file ? (st.st_mode & 077) == 0 : (st.st_mode & 022) == 0;
}

bool read_registry(const std::string& dir, Registry& reg, std::string& why) {
    reg = Registry();
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
        why = "the service directory " + dir + " does not exist";
        return false;
    }
    if (!safe_owner(ds, false)) {
        why = "the service directory " + dir + " is not the service's own or others may write it";
        return false;
    }
    const std::string path = registry_path(dir);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = "the registry " + path + " cannot be opened";
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !safe_owner(st, true)) {
        ::close(fd);
        why = "the registry " + path + " is not the service's own or others may read or write it";
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > (16u << 20)) break;
    }
    ::close(fd);
    if (n < 0 || text.size() > (16u << 20)) {
        why = "the registry " + path + " cannot be read";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> w = words(line);
        bool ok = !w.empty();
        for (const auto& x : w) ok = ok && good_word(x);
        if (ok && w[0] == "principal" && w.size() == 4) {
            reg.principals[w[1]] = Registry::Principal{w[2], w[3]};
        } else if (ok && w[0] == "group" && w.size() >= 2) {
            auto& g = reg.groups[w[1]];
            g.insert(w.begin() + 2, w.end());
        } else {
            why = "line " + std::to_string(lineno) + " of the registry " + path + " is malformed";
            return false;
        }
    }
    return true;
}

bool write_registry(const std::string& dir, const Registry& reg, std::string& why) {
    std::string text;
    for (const auto& p : reg.principals) text += "principal " + p.first + " " + p.second.salt + " " + p.second.hash + "\n";
    for (const auto& g : reg.groups) {
        text += "group " + g.first;
        for (const auto& m : g.second) text += " " + m;
        text += "\n";
    }
    const std::string path = registry_path(dir), tmp = path + ".new";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot create " + tmp;
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        why = "cannot write " + path;
        return false;
    }
    return true;
}

std::string password_hash(const std::string& salt, const std::string& password) {
    const std::string in = salt + password;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string random_hex(size_t n) {
    std::string out;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string raw(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, &raw[got], n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got < n) return out;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dcesec
