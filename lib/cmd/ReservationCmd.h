// The frame of the reservation commands (qwmkres, qwchres, qwrmres, qwbind,
// qwqres): the start every one of them makes, and the head of their -H texts.
#pragma once

#include "cmd/CmdFrame.h"

// The head of the reservation commands' -H texts, after the usage line:
// -?, -H, -v and -q, each followed by an empty line.
#define QW_RES_HELP_HEAD                                                          \
    "Options:\n"                                                                  \
    "  -?  Provides a short usage message.\n\n"                                   \
    "  -H  Provides extended help information.\n\n"                               \
    "  -v  Outputs the name of the command, release number, service level,\n"     \
    "      service level date, and operating system used to build the command.\n\n" \
    "  -q  Specifies quiet mode: print no messages other than error messages.\n\n"

// The -H entries of the make and change commands' -j, -f, -c and -F
// options, and of their -s and -i options.
#define QW_RES_HELP_BY_STEP_FILE_CNODES                                               \
    "  -j jobstep\n"                                                                  \
    "      Reserves the nodes the job step [host.]jobid.stepid requires. A job step\n" \
    "      of the torus machine reserves compute nodes only.\n\n"                     \
    "  -f job_command_file\n"                                                         \
    "      Submits the job command file; its first step decides the nodes.\n\n"      \
    "  -c number_of_vx_cnodes\n"                                                      \
    "      Reserves this many compute nodes of the torus machine.\n\n"                \
    "  -F host_file\n"                                                                \
    "      Reserves the hosts of the file: one host name per line; blank lines and\n"  \
    "      lines beginning with '#' are allowed; a relative name is taken from the\n"  \
    "      current working directory.\n\n"
#define QW_RES_HELP_SHARING                                                        \
    "  -s { yes | no }\n"                                                          \
    "      Whether the reservation is shared once its bound steps are placed.\n\n" \
    "  -i { yes | no }\n"                                                          \
    "      Whether the reservation is removed when it is idle.\n\n"

// The argument check, the first pass, the process of the request and the
// configuration (2512-023 without one), and the security check: false when
// the command is to end with 1.
bool reservation_command_start(CommandFrame& frame, int argc, char** argv, const CommandFrame::Texts& texts);

// The line for a request that did not succeed: the time-out line for -5
// (see reservation_not_answered), else 2512-867 with what call (for example
// "qw_remove_reservation()") returned, in the command's message set.
void reservation_request_failed(int rc, int set, const char* call);

// The usage line of a reservation command (MyName its argument); the
// program ends with code unless it is 2.
void reservation_usage(const char* text, int code);
// -H: the usage line, then the help text (set, number); exit 0.
[[noreturn]] void reservation_help(const char* usage_text, int set, int number, const char* help);
