// Free space of a file system.
#pragma once

#include <cstdint>

// Free kilobyte blocks available to ordinary users on the file system that
// holds path; -1 when the file system cannot be read.
int64_t get_fs_freeblocks(const char* path);

// The free blocks of the file system holding path; 50000 when it cannot be
// read.
int64_t free_fs_blocks(const char* path);
