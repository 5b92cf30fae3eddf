// Helpers of the configuration tests: a scratch directory for fixture files
// and a fixture that starts and ends every test without a configuration.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/LogCapture.h"

class ScratchDir {
public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qwcfg.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data())) path_ = buf.data();
    }
    ~ScratchDir() {
        for (const std::string& f : files_) ::unlink(f.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes (or rewrites) a file of the directory; answers its path.
    std::string write(const std::string& name, const std::string& text) {
        const std::string file = path_ + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        bool known = false;
        for (const std::string& f : files_) known = known || f == file;
        if (!known) files_.push_back(file);
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Every test begins and ends with no configuration installed.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ConfigFile::reset(); }
    void TearDown() override { ConfigFile::reset(); }

    // Writes a configuration file (and, when admin is given, an
    // administration file that it names) and reads them.
    int read(const std::string& config, const std::string* admin = nullptr) {
        std::string text = config;
        if (admin) text += "\nADMIN_FILE = " + dir.write("Qwrt_admin", *admin) + "\n";
        return ConfigFile::read(dir.write("Qwrt_config", text).c_str());
    }
    int read_admin(const std::string& admin) { return read("", &admin); }

    ScratchDir dir;
};

// A stanza record with its reference, released at the end of the scope.
template <class T>
class Held {
public:
    explicit Held(QwConfig* record) : record_(record) {}
    ~Held() {
        if (record_) record_->rel_ref("test");
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return static_cast<T*>(record_); }
    T* get() const { return static_cast<T*>(record_); }
    explicit operator bool() const { return record_ != nullptr; }

private:
    QwConfig* record_;
};

inline std::string text_of(const string& s) { return s.chars(); }

inline std::string join(const Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + text_of(v[i]);
    return out;
}

// The repository's root, as the build names it.
inline std::string repo_root() { return QW_SOURCE_DIR; }
