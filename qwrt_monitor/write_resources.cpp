// Writes the monitor's fallback resources as the resource file of its class
// (installed in an app-defaults directory, it is read in their place).
#include <cstdio>
#include <string>
#include <vector>

#include "Monitor.h"

int main() {
    std::printf("! The resources of the class %s: the titles, sizes, colours and labels of the\n"
                "! monitor's windows.  Installed where the X Toolkit looks for the class's\n"
                "! resource file (for instance /usr/share/X11/app-defaults/%s), this file is\n"
                "! read in place of the monitor's built-in copy of these lines.\n",
                kAppClass, kAppClass);
    for (const std::string& line : fallback_resource_lines()) std::printf("%s\n", line.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
