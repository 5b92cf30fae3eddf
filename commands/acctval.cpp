// qwacctval: checks one account number against the valid ones and answers
// with its exit code alone (0 valid, 255 not).  Arguments 1 and 2 are not
// looked at; 3 is the account number, 4 and on the valid numbers.  It
// prints nothing but its version line (-v).
#include <cstring>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "log/Debug.h"

int main(int argc, char** argv) {
    CommandFrame frame("qwacctval", 0);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            print_version_line(MyName);
            return 0;
        }
    if (argc - 1 < 4) return 255;
    for (int i = 4; i < argc; ++i)
        if (std::strcmp(argv[3], argv[i]) == 0) return 0;
    return 255;
}
