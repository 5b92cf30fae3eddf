#ifndef QW_STARTD_STEPS_STEPFILES_H
#define QW_STARTD_STEPS_STEPFILES_H

// A step's two small files in the execute directory (job_status.<id> and
// job_usage.<id>) are rewritten whole at each change of the step.  A
// rewrite goes to the file's scratch copy (<path>.tmp) and then swaps the
// two names in one step, so that a reader always finds one whole version
// under the file's name; the scratch copy keeps the version before it and
// takes the next rewrite, so that a step's rewrites reuse two files instead
// of making a new one each time.  The scratch copy goes with the file when
// the step's files move or are removed.

#include <cstdint>
#include <string>
#include <vector>

// Writes bytes as the whole of path's new version; 1 when written, 0 when
// the version under path is unchanged (the scratch copy is removed then).
int replace_file(const std::string& path, const std::vector<uint8_t>& bytes);

// The scratch copy of path.
std::string scratch_path(const std::string& path);

// True when a name in the execute directory is a step file's scratch copy
// ("job_status." or "job_usage." and an id, then ".tmp").
bool is_scratch_name(const std::string& name);

#endif
