// Qwrt_negotiator: the central manager daemon.  The program is the top of
// the daemon: it hands the process object the command table, which names
// the handlers of every folder.
#include "core/CentralManager.h"
#include "requests/NegotiatorCmd.h"

int main(int argc, char** argv) {
    cm* process = new cm();
    process->set_command_registration(&register_negotiator_commands);
    const int rc = process->main(argc, argv);
    delete process;
    // The framework returns only when the daemon could not start.
    return rc == 0 ? 1 : rc;
}
