// A switch adapter whose windows are described in a file: the stand-in of
// the switch's window library on a machine without switch adapters.
//
// The adapter of device D is the file D.windows in the directory that
// QW_SWITCH_WINDOWS_DIR names (default /var/qwrt/switch).  One line per
// window, "NUMBER STATE [STEP]", STATE free, loaded or stuck (a window
// whose unload fails until the line says otherwise); '#' starts a comment.
// A line "connectivity F" gives the share of the adapter's windows that
// reach its network (0 to 1; the adapter says nothing of it without one).
// Every call reads the file again and a change writes it back, under an
// exclusive lock of the file, so that another process (a test, an
// administrator) may change a window between two calls.
#include "swadapter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

struct swa_adapter {
    std::string path;
};

namespace {

struct Window {
    int state = SWA_FREE;
    std::string step;
};

using Windows = std::map<int, Window>;

// The windows of the open file fd; lines that are not a window are left
// out.  connectivity takes the value of a connectivity line (-1 without a
// valid one).
Windows read_windows(int fd, double& connectivity) {
    Windows out;
    connectivity = -1;
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) continue;
        if (first == "connectivity") {
            double value = -1;
            if (words >> value && value >= 0 && value <= 1) connectivity = value;
            continue;
        }
        words.clear();
        words.str(line);
        long number = -1;
        std::string state, step;
        if (!(words >> number >> state) || number < 0 || number > 65535) continue;
        words >> step;
        Window w;
        if (state == "free") {
            w.state = SWA_FREE;
        } else if (state == "loaded") {
            w.state = SWA_LOADED;
            w.step = step;
        } else if (state == "stuck") {
            w.state = SWA_STUCK;
            w.step = step;
        } else {
            continue;
        }
        out[static_cast<int>(number)] = w;
    }
    return out;
}

bool write_windows(int fd, const Windows& windows, double connectivity) {
    std::string text;
    if (connectivity >= 0) {
        char line[64];
        std::snprintf(line, sizeof line, "connectivity %g\n", connectivity);
        text += line;
    }
    for (const auto& e : windows) {
        const char* state = e.second.state == SWA_LOADED ? "loaded" : e.second.state == SWA_STUCK ? "stuck" : "free";
        text += std::to_string(e.first) + " " + state;
        if (!e.second.step.empty()) text += " " + e.second.step;
        text += "\n";
    }
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Runs f on the windows under the file's lock; f answers the result and
// whether the windows changed.
template <class F>
int with_windows(swa_adapter* a, bool write, F f) {
    if (!a) return SWA_IO;
    const int fd = ::open(a->path.c_str(), write ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SWA_IO;
    if (::flock(fd, write ? LOCK_EX : LOCK_SH) != 0) {
        ::close(fd);
        return SWA_IO;
    }
    double connectivity = -1;
    Windows windows = read_windows(fd, connectivity);
    bool changed = false;
    int rc = f(windows, changed);
    if (write && changed && !write_windows(fd, windows, connectivity)) rc = SWA_IO;
    ::close(fd);
    return rc;
}

}  // namespace

extern "C" {

swa_adapter* swa_open(const char* device) {
    if (!device || !*device || std::strchr(device, '/') || std::strcmp(device, "..") == 0 ||
        std::strcmp(device, ".") == 0)
        return nullptr;
    const char* dir = std::getenv("QW_SWITCH_WINDOWS_DIR");
    std::string path = std::string(dir && *dir ? dir : "/var/qwrt/switch") + "/" + device + ".windows";
    if (::access(path.c_str(), R_OK | W_OK) != 0) return nullptr;
    return new swa_adapter{path};
}

int swa_window_count(swa_adapter* a) {
    return with_windows(a, false, [](Windows& w, bool&) { return static_cast<int>(w.size()); });
}

int swa_window_state(swa_adapter* a, int window) {
    return with_windows(a, false, [window](Windows& w, bool&) {
        auto at = w.find(window);
        return at == w.end() ? static_cast<int>(SWA_NO_WINDOW) : at->second.state;
    });
}

int swa_load(swa_adapter* a, int window, const char* step) {
    return with_windows(a, true, [window, step](Windows& w, bool& changed) {
        auto at = w.find(window);
        if (at == w.end()) return static_cast<int>(SWA_NO_WINDOW);
        if (at->second.state != SWA_FREE) return static_cast<int>(SWA_BUSY);
        at->second.state = SWA_LOADED;
        at->second.step = step && *step && !std::strpbrk(step, " \t\n#") ? step : "-";
        changed = true;
        return 0;
    });
}

int swa_unload(swa_adapter* a, int window) {
    return with_windows(a, true, [window](Windows& w, bool& changed) {
        auto at = w.find(window);
        if (at == w.end()) return static_cast<int>(SWA_NO_WINDOW);
        if (at->second.state == SWA_STUCK) return static_cast<int>(SWA_UNLOAD_FAILED);
        if (at->second.state == SWA_LOADED) {
            at->second.state = SWA_FREE;
            at->second.step.clear();
            changed = true;
        }
        return 0;
    });
}

double swa_connectivity(swa_adapter* a) {
    if (!a) return -1;
    const int fd = ::open(a->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    double connectivity = -1;
    if (::flock(fd, LOCK_SH) == 0) read_windows(fd, connectivity);
    ::close(fd);
    return connectivity;
}

void swa_close(swa_adapter* a) { delete a; }

}  // extern "C"
