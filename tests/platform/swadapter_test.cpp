// The switch adapter's window library stand-in, loaded as the node daemon
// loads it: windows described in a file, their load and unload, a window
// whose unload fails until the file says otherwise, and descriptions and
// device names it must not act on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "swadapter.h"

namespace {

struct Library {
    Library() {
        h = dlopen(QW_SWITCH_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        open = reinterpret_cast<swa_open_t>(dlsym(h, "swa_open"));
        count = reinterpret_cast<swa_window_count_t>(dlsym(h, "swa_window_count"));
        state = reinterpret_cast<swa_window_state_t>(dlsym(h, "swa_window_state"));
        load = reinterpret_cast<swa_load_t>(dlsym(h, "swa_load"));
        unload = reinterpret_cast<swa_unload_t>(dlsym(h, "swa_unload"));
        close = reinterpret_cast<swa_close_t>(dlsym(h, "swa_close"));
        connectivity = reinterpret_cast<swa_connectivity_t>(dlsym(h, "swa_connectivity"));
    }
    ~Library() {
        if (h) dlclose(h);
    }
    void* h = nullptr;
    swa_open_t open = nullptr;
    swa_window_count_t count = nullptr;
    swa_window_state_t state = nullptr;
    swa_load_t load = nullptr;
    swa_unload_t unload = nullptr;
    swa_close_t close = nullptr;
    swa_connectivity_t connectivity = nullptr;
};

class SwitchWindows : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw_swadapter.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QW_SWITCH_WINDOWS_DIR", dir_.c_str(), 1);
        ASSERT_NE(lib_.h, nullptr) << dlerror();
        ASSERT_NE(lib_.close, nullptr);
    }
    void TearDown() override {
        std::remove(file("sw0").c_str());
        rmdir(dir_.c_str());
        unsetenv("QW_SWITCH_WINDOWS_DIR");
    }
    std::string file(const std::string& device) const { return dir_ + "/" + device + ".windows"; }
    void write(const std::string& text) { std::ofstream(file("sw0")) << text; }
    std::string read() const {
        std::ifstream in(file("sw0"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    Library lib_;
    std::string dir_;
};

}  // namespace

// Windows are loaded for a step and unloaded; the file keeps their state,
// and lines that are not windows are left out.
TEST_F(SwitchWindows, WindowsAreLoadedAndUnloadedAndTheFileKeepsThem) {
    write("# the adapter's windows\n0 free\n1 loaded c.1.0\n2 stuck c.2.0\nnot a window\n7 sideways\n-3 free\n9 free\n");
    swa_adapter* a = lib_.open("sw0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(lib_.count(a), 4);
    const struct {
        const char* what;
        int rc;
        int expected;
    } cases[] = {
        {"load a free window", lib_.load(a, 0, "c.3.0"), 0},
        {"load it again", lib_.load(a, 0, "c.4.0"), SWA_BUSY},
        {"load a window there is not", lib_.load(a, 5, "c.3.0"), SWA_NO_WINDOW},
        {"unload a loaded window", lib_.unload(a, 1), 0},
        {"unload a free one", lib_.unload(a, 9), 0},
        {"unload a stuck one", lib_.unload(a, 2), SWA_UNLOAD_FAILED},
        {"unload a window there is not", lib_.unload(a, 7), SWA_NO_WINDOW},
        {"state of a loaded window", lib_.state(a, 0), SWA_LOADED},
        {"state of an unloaded one", lib_.state(a, 1), SWA_FREE},
        {"state of a stuck one", lib_.state(a, 2), SWA_STUCK},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    EXPECT_EQ(read(), "0 loaded c.3.0\n1 free\n2 stuck c.2.0\n9 free\n");
    // Another process frees the stuck window: the next call sees it.
    write("0 loaded c.3.0\n1 free\n2 free\n9 free\n");
    EXPECT_EQ(lib_.unload(a, 2), 0);
    EXPECT_EQ(lib_.state(a, 2), SWA_FREE);
    lib_.close(a);
}

// The connectivity line: its value when it is one from 0 to 1, below 0
// otherwise or without the line; a load writes it back with the windows.
TEST_F(SwitchWindows, TheConnectivityLineIsReadAndKept) {
    ASSERT_NE(lib_.connectivity, nullptr);
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"connectivity 0.5\n0 free\n", 0.5}, {"0 free\nconnectivity 0\n", 0.0}, {"connectivity 1.5\n0 free\n", -1},
        {"connectivity -0.1\n0 free\n", -1}, {"connectivity x\n0 free\n", -1},  {"0 free\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        swa_adapter* a = lib_.open("sw0");
        ASSERT_NE(a, nullptr);
        EXPECT_DOUBLE_EQ(lib_.connectivity(a), c.expected);
        EXPECT_EQ(lib_.count(a), 1) << "the line is no window";
        lib_.close(a);
    }
    write("connectivity 0.25\n0 free\n");
    swa_adapter* a = lib_.open("sw0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(lib_.load(a, 0, "c.5.0"), 0);
    EXPECT_EQ(read(), "connectivity 0.25\n0 loaded c.5.0\n");
    EXPECT_DOUBLE_EQ(lib_.connectivity(a), 0.25);
    lib_.close(a);
}

// Devices without a description, and names that would leave the directory,
// open nothing; a description that goes away makes each call fail.
TEST_F(SwitchWindows, UnknownOrHostileDevicesOpenNothing) {
    write("0 free\n");
    for (const char* device : {"sw1", "../sw0", "", ".", ".."}) EXPECT_EQ(lib_.open(device), nullptr) << device;
    EXPECT_EQ(lib_.open(nullptr), nullptr);
    swa_adapter* a = lib_.open("sw0");
    ASSERT_NE(a, nullptr);
    std::remove(file("sw0").c_str());
    EXPECT_EQ(lib_.count(a), SWA_IO);
    EXPECT_EQ(lib_.load(a, 0, "c.1.0"), SWA_IO);
    lib_.close(a);
}
