// Qwrt_startd: the node daemon.
#include "core/Startd.h"

int main(int argc, char** argv) {
    Startd* startd = new Startd(1);
    startd->main(argc, argv);
    delete startd;
    return 0;
}
