/*
 * Routes the four statistics through one stream, storing both snapshots only once all succeed.
 */
#include "model/RgxStat.h"

#include "stream/NetStream.h"

int RgxStat::route(QwStream& s) {
    int cpu = cpuSnapshot, mem = realMemSnapshot;
    if (!(s.route(cpuTotal) && s.route(cpu) && s.route(mem) && s.route(realMemHighWater))) return 0;
    cpuSnapshot = cpu;
    realMemSnapshot = mem;
    return 1;
}
