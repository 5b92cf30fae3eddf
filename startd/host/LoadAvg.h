// The node's one-minute load average.
#pragma once

// The first of the three averages of /proc/loadavg (under the probe root,
// see virt_mem.h); -1 when the file cannot be opened or does not hold three
// numbers.
double get_linux_load_avg();
