// Qwrt_schedd: the scheduling daemon.
#include "Schedd.h"

int main(int argc, char** argv) {
    Schedd* schedd = new Schedd();
    schedd->main(argc, argv);
    delete schedd;
    return 0;
}
