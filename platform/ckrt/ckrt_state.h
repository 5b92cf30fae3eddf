// What the stand-in checkpoint library and its per-node server ckrts share:
// the state directory, a job's registration (the pid and command line of
// the program ckrts runs for it) and the files of a checkpoint directory.
//
//   <state>/<jobid>.reg   "pid <n>\n" then each argument as "<len>:<bytes>\n"
//   <state>/<jobid>.req   the directory of the checkpoint asked for, "\n"
//   <dir>/ckrt.argv       the program's arguments, as in the registration
//   <dir>/ckrt.done       made by the program when its state is complete
#pragma once

#include <string>
#include <vector>

namespace ckrt {

constexpr int kCheckpointSignal = 12;  // SIGUSR2
constexpr const char* kDoneFile = "ckrt.done";
constexpr const char* kArgvFile = "ckrt.argv";

// CKRT_STATE_DIR, else /tmp/ckrt.<uid>; made (mode 0700) when missing.
// Empty when it cannot be made.
std::string state_dir();
// A job identifier that can name a file: not empty, no "/", not "." or
// "..", at most 200 bytes.
bool valid_jobid(const std::string& jobid);

std::string encode_args(const std::vector<std::string>& args);
// false when text is not a well-formed list.
bool decode_args(const std::string& text, std::vector<std::string>& args);

// Whole-file read and write; write goes through a temporary file renamed
// into place, so a reader sees the old or the new file.
bool read_file(const std::string& path, std::string& out);
bool write_file_atomic(const std::string& path, const std::string& text);

}  // namespace ckrt
