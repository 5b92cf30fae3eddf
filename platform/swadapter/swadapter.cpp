// A switch adapter whose windows are described in a file: the stand-in of
// the switch's window library on a machine without switch adapters.
//
// The adapter of device D is the file D.windows in the directory that
// QW_SWITCH_WINDOWS_DIR names (default /var/qwrt/switch).  One line per
// window, "NUMBER STATE [STEP]", STATE free, loaded or stuck (a window
// whose unload fails until the line says otherwise) or disabled (loaded, but
// out of service); '#' starts a comment.  A line "fault OP [N]" (OP load,
// clean or disable) makes the next N calls of that operation fail (every
// call without N).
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

// The faults put into the adapter: for each operation (load, clean,
// disable) how many of its next calls fail (-1: every call, until the
// fault is taken out).
using Faults = std::map<std::string, long>;

bool fault_operation(const std::string& op) { return op == "load" || op == "clean" || op == "disable"; }

const char* state_name(int state) {
    switch (state) {
    case SWA_LOADED: return "loaded";
    case SWA_DISABLED: return "disabled";
    case SWA_STUCK: return "stuck";
    default: return "free";
    }
}

// The windows of the open file fd; lines that are not a window are left
// out.  connectivity takes the value of a connectivity line (-1 without a
// valid one).
Windows read_windows(int fd, double& connectivity, Faults* faults = nullptr) {
    Windows out;
    connectivity = -1;
    if (faults) faults->clear();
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
        if (first == "fault") {
            std::string op;
            long count = -1;
            if (!(words >> op) || !fault_operation(op)) continue;
            if (!(words >> count)) count = -1;
            if (count == 0 || count < -1) continue;
            if (faults) (*faults)[op] = count;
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
        } else if (state == "disabled") {
            w.state = SWA_DISABLED;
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

std::string windows_text(const Windows& windows, double connectivity, const Faults& faults) {
    std::string text;
    if (connectivity >= 0) {
        char line[64];
        std::snprintf(line, sizeof line, "connectivity %g\n", connectivity);
        text += line;
    }
    for (const auto& f : faults) {
        text += "fault " + f.first;
        if (f.second > 0) text += " " + std::to_string(f.second);
        text += "\n";
    }
    for (const auto& e : windows) {
        text += std::to_string(e.first) + " " + state_name(e.second.state);
        if (!e.second.step.empty()) text += " " + e.second.step;
        text += "\n";
    }
    return text;
}

bool write_windows(int fd, const Windows& windows, double connectivity, const Faults& faults) {
    const std::string text = windows_text(windows, connectivity, faults);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Whether a fault put into the adapter fails this call of op; a counted
// fault is used up by the calls it fails.
bool faulted(Faults& faults, const char* op, bool& changed) {
    auto at = faults.find(op);
    if (at == faults.end()) return false;
    if (at->second > 0 && --at->second == 0) faults.erase(at);
    changed = true;
    return true;
}

// Runs f on the windows (and the faults) under the file's lock; f answers
// the result and whether anything changed.
template <class F>
int with_state(swa_adapter* a, bool write, F f) {
    if (!a) return SWA_IO;
    const int fd = ::open(a->path.c_str(), write ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SWA_IO;
    if (::flock(fd, write ? LOCK_EX : LOCK_SH) != 0) {
        ::close(fd);
        return SWA_IO;
    }
    double connectivity = -1;
    Faults faults;
    Windows windows = read_windows(fd, connectivity, &faults);
    bool changed = false;
    int rc = f(windows, faults, changed);
    if (write && changed && !write_windows(fd, windows, connectivity, faults)) rc = SWA_IO;
    ::close(fd);
    return rc;
}

template <class F>
int with_windows(swa_adapter* a, bool write, F f) {
    return with_state(a, write, [&f](Windows& w, Faults&, bool& changed) { return f(w, changed); });
}

// Loads a free window for the step; answers 0 or an error.
int load_window(Windows& w, Faults& faults, int window, const char* step, bool& changed) {
    auto at = w.find(window);
    if (at == w.end()) return SWA_NO_WINDOW;
    // The step's table loaded again (a node daemon that took its steps
    // back) is loaded.
    if (at->second.state == SWA_LOADED && step && at->second.step == step) return 0;
    if (at->second.state != SWA_FREE) return SWA_BUSY;
    if (faulted(faults, "load", changed)) return SWA_FAULT;
    at->second.state = SWA_LOADED;
    at->second.step = step && *step && !std::strpbrk(step, " \t\n#") ? step : "-";
    changed = true;
    return 0;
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
    return with_state(a, true, [window, step](Windows& w, Faults& f, bool& changed) {
        return load_window(w, f, window, step, changed);
    });
}

int swa_load_free(swa_adapter* a, const char* step) {
    return with_state(a, true, [step](Windows& w, Faults& f, bool& changed) {
        for (const auto& e : w)
            if (e.second.state == SWA_FREE) {
                const int rc = load_window(w, f, e.first, step, changed);
                return rc == 0 ? e.first : rc;
            }
        return static_cast<int>(SWA_BUSY);
    });
}

int swa_clean(swa_adapter* a, int window, const char* step) {
    return with_state(a, true, [window, step](Windows& w, Faults& f, bool& changed) {
        auto at = w.find(window);
        if (at == w.end()) return static_cast<int>(SWA_NO_WINDOW);
        if (at->second.state == SWA_STUCK) return static_cast<int>(SWA_UNLOAD_FAILED);
        if (at->second.state == SWA_FREE) return 0;
        if (step && *step && at->second.step != step) return 0;
        if (faulted(f, "clean", changed)) return static_cast<int>(SWA_FAULT);
        at->second.state = SWA_FREE;
        at->second.step.clear();
        changed = true;
        return 0;
    });
}

int swa_control(swa_adapter* a, int window, int code) {
    return with_state(a, true, [window, code](Windows& w, Faults& f, bool& changed) {
        auto at = w.find(window);
        if (at == w.end()) return static_cast<int>(SWA_NO_WINDOW);
        Window& win = at->second;
        switch (code) {
        case SWA_CONTROL_DISABLE:
            if (win.state == SWA_DISABLED) return 0;
            if (win.state != SWA_LOADED) return static_cast<int>(SWA_NOT_LOADED);
            if (faulted(f, "disable", changed)) return static_cast<int>(SWA_FAULT);
            win.state = SWA_DISABLED;
            changed = true;
            return 0;
        case SWA_CONTROL_CHECK_DISABLED: return win.state == SWA_DISABLED ? 0 : static_cast<int>(SWA_NOT_DISABLED);
        case SWA_CONTROL_ENABLE:
            if (win.state == SWA_LOADED) return 0;
            if (win.state != SWA_DISABLED) return static_cast<int>(SWA_NOT_LOADED);
            win.state = SWA_LOADED;
            changed = true;
            return 0;
        default: return static_cast<int>(SWA_BAD_CONTROL);
        }
    });
}

int swa_set_fault(swa_adapter* a, const char* operation, long count) {
    if (!operation || !fault_operation(operation) || count < -1) return SWA_BAD_CONTROL;
    const std::string op(operation);
    return with_state(a, true, [&op, count](Windows&, Faults& f, bool& changed) {
        if (count == 0) f.erase(op);
        else f[op] = count;
        changed = true;
        return 0;
    });
}

int swa_describe(swa_adapter* a, char* out, unsigned long size) {
    if (!out || size == 0) return SWA_IO;
    std::string text;
    const int rc = with_state(a, false, [&text](Windows& w, Faults& f, bool&) {
        text = windows_text(w, -1, f);
        return 0;
    });
    if (rc != 0) return rc;
    if (text.size() >= size) return SWA_IO;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int swa_unload(swa_adapter* a, int window) {
    return with_windows(a, true, [window](Windows& w, bool& changed) {
        auto at = w.find(window);
        if (at == w.end()) return static_cast<int>(SWA_NO_WINDOW);
        if (at->second.state == SWA_STUCK) return static_cast<int>(SWA_UNLOAD_FAILED);
        if (at->second.state == SWA_LOADED || at->second.state == SWA_DISABLED) {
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
