// Small system helpers of the node daemon: the clock-tick constant, the
// processor identification instruction and the removal of a directory
// tree.
#pragma once

#include <cstdint>

// Clock ticks per second, read once when the program starts; the tick
// counts of the processes' /proc status files are converted with it.
extern int QW_CLK_TCK;

// Runs the processor identification instruction for leaf and stores the
// resulting EAX and EBX; ecx and edx are accepted and not written.  On a
// processor without the instruction both results are 0.
void GETCPUID(unsigned int leaf, unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx);

// Removes the directory at path and everything below it: 0 when all went,
// -1 otherwise (the directory itself then stays).  A symbolic link is
// removed as a link, never followed; an entry that vanishes meanwhile is
// skipped; an entry that cannot be removed is logged and the walk goes on.
int removeDir(const char* path);
