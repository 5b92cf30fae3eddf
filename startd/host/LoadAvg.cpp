/*
 * Returns the first number of the load file, but insists on reading all three, so a cut-off line
 * gives -1.
 */
#include "host/LoadAvg.h"

#include <cstdio>
#include <string>

#include "host/virt_mem.h"

double get_linux_load_avg() {
    std::string path = std::string(probe_root()) + "/proc/loadavg";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    float one = 0, five = 0, fifteen = 0;
    int n = std::fscanf(f, "%f %f %f", &one, &five, &fifteen);
    std::fclose(f);
    return n == 3 ? static_cast<double>(one) : -1;
}
