#include "host/free_fs_blocks.h"

#include <sys/statvfs.h>

int64_t get_fs_freeblocks(const char* path) {
    if (!path) return -1;
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) return -1;
    const unsigned long long unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    return static_cast<int64_t>(static_cast<unsigned long long>(fs.f_bavail) * unit / 1024u);
}

int64_t free_fs_blocks(const char* path) {
    int64_t blocks = get_fs_freeblocks(path);
    return blocks == -1 ? 50000 : blocks;
}
