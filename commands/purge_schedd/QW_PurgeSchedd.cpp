// qwpurgeschedd: removes from the cluster every job step of a scheduling
// daemon that has failed and been fenced off.  An administrator command.
#include <cstdio>

#include "PurgeSchedd.h"
#include "cmd/CmdFrame.h"
#include "log/Printer.h"

int main(int argc, char** argv) {
    CommandFrame frame("qwpurgeschedd", 1);
    frame.check_characters(argc, argv);
    PurgeSchedd* p = new PurgeSchedd();
    p->out_printer = frame.out_printer;
    p->err_printer = frame.severe_printer;
    // Diagnostics and refusals on standard error; the usage, the version
    // and the report switch to standard output.
    frame.use(frame.severe_printer);
    p->main(argc, argv);
    std::fflush(stdout);
    return 0;
}
