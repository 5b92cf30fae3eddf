/*
 * Empties or creates a checkpoint directory and, once the checkpoint is taken, points a symbolic
 * link at it. cleanDir and setCurrentLink move the process's working directory and then use short
 * relative names, so that directory is shared state: no other thread may depend on it meanwhile.
 * verifyPath hands an existing directory to cleanDir, which calls itself for subdirectories.
 * Failures are thrown as heap-allocated QwError pointers that the catcher must delete.
 */
#include "CkrtDirectory.h"

#include <dirent.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CkrtGlue.h"
#include "log/Debug.h"
#include "submit/Submit.h"

namespace {

// dirname may write into its argument and return a pointer into it, so it gets a copy, and the
// result becomes a std::string before that copy goes away. "/a/b/c" gives "/a/b"; a bare "c" gives
// ".".
std::string parent_of(const char* path) {
    std::string copy = path;
    return dirname(&copy[0]);
}

std::string last_of(const char* path) {
    std::string copy = path;
    return basename(&copy[0]);
}

// errno is read first, before formatting or allocation can change it. The format must hold %s, %d
// and %s in that order, for what, the number and its text.
QwError* errno_error(const char* format, const char* what) {
    const int err = errno;
    return ckrt_error(format, what, err, std::strerror(err));
}

}  // namespace

void cleanDir(const char* path) {
    if (!path || !*path) throw ckrt_error("cleanDir: NULL or empty string passed in.\n");
    char saved[4096];
    if (!getcwd(saved, sizeof saved)) {
        const int err = errno;
        throw ckrt_error("cleanDir: Unable to get current working directory. errno=%d(%s).\n", err, std::strerror(err));
    }
    dprintfx(D_STREAM, "cleanDir: Change directory to %s.\n", path);
    if (chdir(path) != 0) throw errno_error("cleanDir: Unable to change directory to %s. errno=%d(%s).\n", path);
    dprintfx(D_STREAM, "cleanDir: Open directory %s.\n", path);
    DIR* dir = opendir(".");
    if (!dir) {
        QwError* e = errno_error("cleanDir: Unable to open directory %s. errno=%d(%s).\n", path);
        if (chdir(saved) != 0) {
        }
        throw e;
    }
    QwError* failure = nullptr;
    while (!failure) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) break;
        const char* name = entry->d_name;
        dprintfx(D_STREAM, "cleanDir: readdir returns %s.\n", name);
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        // lstat looks at a symbolic link itself, so a link to a directory goes to unlink below and
        // its target stays untouched.
        if (lstat(name, &st) != 0) {
            failure = errno_error("cleanDir: Unable to stat file %s. errno=%d(%s).\n", name);
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            dprintfx(D_STREAM, "cleanDir: %s is a directory.\n", name);
            try {
                // The nested call changes back to this directory before it returns, which the
                // rmdir of the same relative name relies on.
                cleanDir(name);
            } catch (QwError* e) {
                failure = e;
                break;
            }
            dprintfx(D_STREAM, "cleanDir: remove directory %s.\n", name);
            if (rmdir(name) != 0) failure = errno_error("cleanDir: Unable to remove directory %s. errno=%d(%s).\n", name);
        } else {
            dprintfx(D_STREAM, "cleanDir: remove file %s.\n", name);
            if (unlink(name) != 0) failure = errno_error("cleanDir: Unable to remove file %s. errno=%d(%s).\n", name);
        }
    }
    dprintfx(D_STREAM, "cleanDir: close directory %s.\n", path);
    // The first failure is kept: a later one would hide the cause and leak its object.
    if (closedir(dir) != 0 && !failure)
        failure = errno_error("cleanDir: Unable to close directory %s. errno=%d(%s).\n", path);
    dprintfx(D_STREAM, "cleanDir: change directory to %s.\n", saved);
    if (chdir(saved) != 0 && !failure)
        failure = errno_error("cleanDir: Unable to change directory to %s. errno=%d(%s).\n", saved);
    if (failure) throw failure;
}

void verifyPath(const char* path) {
    if (access(path, W_OK) == 0) {
        cleanDir(path);
        return;
    }
    if (errno == ENOENT) {
        const std::string parent = parent_of(path);
        if (access(parent.c_str(), W_OK) != 0)
            throw errno_error("Unable to access %s for write. errno=%d(%s).\n", parent.c_str());
        // mkdir makes one level, hence the check that the parent is there and writable.
        if (mkdir(path, 0700) != 0) throw errno_error("Unable to create checkpoint directory %s.  errno=%d(%s).\n", path);
        return;
    }
    throw errno_error("Unable to access %s for write. errno=%d(%s).\n", path);
}

void setCurrentLink(const char* path) {
    const std::string parent = parent_of(path);
    const std::string target = last_of(path);
    char saved[4096];
    const bool back = getcwd(saved, sizeof saved) != nullptr;
    if (chdir(parent.c_str()) != 0) throw errno_error("Unable to chdir to %s. errno=%d(%s).\n", parent.c_str());
    QwError* failure = nullptr;
    // A missing link is no error. The target has no directory part: for /a/b/c the link in /a/b
    // reads "c" and resolves beside itself.
    if (unlink("ckpt_current") != 0 && errno != ENOENT)
        failure = errno_error("Unable to remove ckpt_current link in %s. errno=%d(%s).\n", parent.c_str());
    else if (symlink(target.c_str(), "ckpt_current") != 0)
        failure = errno_error("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent.c_str());
    if (back && chdir(saved) != 0) {
    }
    if (failure) throw failure;
}
