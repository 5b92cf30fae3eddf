// xqwrt and xqwrt_so: the graphical monitor.
#include "Monitor.h"

int main(int argc, char** argv) { return startup(argc, argv); }
