// Small files read and written whole: a spool file of the daemons, a file a
// command names.  Every call retries on EINTR.
#pragma once

#include <cstddef>
#include <string>

namespace qwfile {

// Writes all of text to fd; false (errno set) on a failed write.
bool write_all(int fd, const std::string& text);

// Appends what fd holds to text, until its end or until text is longer than
// most bytes; false (errno set) on a failed read.  The caller closes fd.
bool read_all(int fd, std::size_t most, std::string& text);

// Makes a rename in the directory of path durable (fsync of the directory;
// a directory that cannot be opened is left as it is).
void sync_directory_of(const std::string& path);

}  // namespace qwfile
