// Helpers shared by the security tests: a private scratch directory and
// small file and key utilities.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "security/ClusterKey.h"

class ScratchDir {
public:
    ScratchDir() {
        char templ[] = "/tmp/qw-security-XXXXXX";
        const char* made = ::mkdtemp(templ);
        if (made) path_ = made;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes text to path with the given mode (set explicitly, whatever the umask).
inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Hex text of count bytes first, first+1, ... (mod 256).
inline std::string hex_bytes(int count, int first = 0) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < count; ++i) {
        unsigned v = static_cast<unsigned>(first + i) & 0xff;
        s += digits[v >> 4];
        s += digits[v & 0xf];
    }
    return s;
}

// Generates a fresh key file in dir under name and loads it into key.
inline void fresh_key(const ScratchDir& dir, const std::string& name, ClusterKey& key) {
    std::string path = dir.file(name);
    ASSERT_EQ(ClusterKey::generate(path.c_str()), 1);
    ASSERT_EQ(key.load(path.c_str()), 1);
}
