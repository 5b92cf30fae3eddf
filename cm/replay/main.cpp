// qwcm_replay: replays a trace through the central manager's state and
// prints the orders it sends and its queues (Replay.h has the trace form).
//
//   qwcm_replay CONFIG TRACE      (TRACE "-": standard input)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "replay/Replay.h"
#include "log/Debug.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qwcm_replay CONFIG TRACE\n";
        return 2;
    }
    // QW_REPLAY_DEBUG names the log flags to print on stderr (D_NEGOTIATE ...).
    if (const char* names = std::getenv("QW_REPLAY_DEBUG"))
        set_dprintf_flags(dprintf_flags() | dprintf_parse_flags(names));
    std::ifstream file;
    std::istream* trace = &std::cin;
    if (std::string(argv[2]) != "-") {
        file.open(argv[2]);
        if (!file) {
            std::cerr << "qwcm_replay: cannot open " << argv[2] << "\n";
            return 2;
        }
        trace = &file;
    }
    int rc = 1;
    {
        TraceReplay replay(argv[1], std::cout);
        if (replay.ok()) rc = replay.run(*trace) ? 0 : 1;
    }
    std::cout.flush();
    // The state's records hold one another until the process ends; ending
    // here gives them back without taking them apart one by one.
    std::_Exit(rc);
}
