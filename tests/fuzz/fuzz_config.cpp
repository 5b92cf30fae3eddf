// The configuration file and the administration file it names: the input
// is the configuration's lines, a zero byte, then the administration file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "config/ConfigFile.h"

namespace {

// The run's scratch directory, removed with its files when the fuzzer exits.
struct ScratchDir {
    ScratchDir() {
        char tmpl[] = "/tmp/qw_fuzz_config.XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        owned = made != nullptr;
        path = made ? made : "/tmp";
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (owned) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    bool owned = false;
};

const std::string& scratch_dir() {
    static const ScratchDir dir;
    return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log().clear();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string config = input.substr(0, split);
    const std::string admin = split == std::string::npos ? std::string() : input.substr(split + 1);
    const std::string dir = scratch_dir();
    std::ofstream(dir + "/Qwrt_admin", std::ios::binary | std::ios::trunc) << admin;
    // The input's lines come after the two that name the files, so that
    // they may override them.
    std::ofstream(dir + "/Qwrt_config", std::ios::binary | std::ios::trunc)
        << "ADMIN_FILE = " << dir << "/Qwrt_admin\nLOG = " << dir << "\n"
        << config;
    ConfigFile::read((dir + "/Qwrt_config").c_str());
    ConfigFile::reset();
    return 0;
}
