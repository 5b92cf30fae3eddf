// Qwrt_negotiator: the central manager daemon.
#include "core/CentralManager.h"

int main(int argc, char** argv) {
    cm* process = new cm();
    const int rc = process->main(argc, argv);
    delete process;
    // The framework returns only when the daemon could not start.
    return rc == 0 ? 1 : rc;
}
