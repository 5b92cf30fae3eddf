#include "host/SystemProbes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log/Debug.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

int QW_CLK_TCK = static_cast<int>(sysconf(_SC_CLK_TCK));

void GETCPUID(unsigned int leaf, unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx) {
    (void)ecx;
    (void)edx;
    unsigned int a = 0, b = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int c = 0, d = 0;
    __cpuid(leaf, a, b, c, d);
#else
    (void)leaf;
#endif
    if (eax) *eax = a;
    if (ebx) *ebx = b;
}

int removeDir(const char* path) {
    dprintfx(D_ALWAYS, "ruid(%d) euid(%d)\n", static_cast<int>(getuid()), static_cast<int>(geteuid()));
    DIR* dir = opendir(path);
    if (!dir) {
        dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path, errno);
        return -1;
    }
    bool failed = false;
    int rc = 0;
    while (struct dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = std::string(path) + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            dprintfx(D_ALWAYS, "Unable to fetch status on %s, errno(%d)\n", full.c_str(), errno);
            rc = -1;
            break;
        }
        const int removed = S_ISDIR(st.st_mode) ? removeDir(full.c_str()) : unlink(full.c_str());
        if (removed != 0) {
            dprintfx(D_ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", full.c_str(), static_cast<int>(st.st_ino),
                     errno);
            failed = true;
        }
    }
    closedir(dir);
    if (rc != 0) return rc;
    if (failed) return -1;
    if (rmdir(path) != 0) {
        dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", path, errno);
        return -1;
    }
    return 0;
}
