// qwcm_replay: replays a trace through the central manager's state and
// prints the orders it sends and its queues (Replay.h has the trace form).
//
//   qwcm_replay CONFIG TRACE      (TRACE "-": standard input)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "Replay.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qwcm_replay CONFIG TRACE\n";
        return 2;
    }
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
