// The workload statistics a node daemon keeps of one running step on its
// machine, and the answer codes of the statistics query (code 97).
//
// The figures cover the step's processes on that machine (everything below
// its starter): their CPU time in milliseconds, in all and as the share of
// one processor, in percent, since the node last looked; their resident
// memory in kilobytes, now and the most the node has seen of the step.
//
// On the wire the node answers one int, the answer code; with
// RGX_STAT_OK the four figures follow in the order of the record.
#pragma once

#include <cstdint>

class QwStream;

struct RgxStat {
    int64_t cpuTotal = 0;
    int32_t cpuSnapshot = 0;
    int32_t realMemSnapshot = 0;
    int64_t realMemHighWater = 0;

    // Routes the four figures in the stream's direction: 1, or 0.
    int route(QwStream& s);
};

enum RgxStatCode : int32_t {
    RGX_STAT_OK = 0,            // the statistics follow
    RGX_STAT_BAD_QUERY = 1,     // the query asked for nothing the node answers
    RGX_STAT_NOT_RUNNING = 2,   // the step does not run on that machine
    RGX_STAT_NOT_ENFORCED = 3,  // the machine does not enforce consumable resources
    RGX_STAT_NOTHING = -6,      // nothing found
};
