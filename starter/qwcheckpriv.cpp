// qwcheckpriv DIRECTORY INPUT OUTPUT ERROR: whether this user may open a
// job step's standard files (see CheckPriv.h).  Exit status 0, or 255, 254,
// 253 for the input, output, error file that failed.
#include "CheckPriv.h"
#include "cmd/CmdFrame.h"

int main(int argc, char** argv) {
    CommandFrame frame("qwcheckpriv", 0);
    return checkpriv::run(argc, argv);
}
