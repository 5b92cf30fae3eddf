// The checkpoint directories of ckrt_checkpoint: a directory made ready
// for a checkpoint (emptied, or made), and the "ckpt_current" link beside
// it that names the checkpoint a restart takes.  Each throws a QwError* on
// failure.
#pragma once

void verifyPath(const char* path);
void cleanDir(const char* path);
void setCurrentLink(const char* path);
