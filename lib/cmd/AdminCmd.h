// The frame of the small administrator commands whose usage is built from
// catalogue pieces (qwmovejob, qwmovespool, qwclusterauth, qwrunscheduler):
// the start, the usage line from the command's own pieces, and the entries
// of its -H text.
#pragma once

#include <initializer_list>

#include "cmd/CmdFrame.h"
#include "cmd/OptionTable.h"

// One catalogue piece of a usage or help text (set 0, number 0: plain text).
using UsagePiece = CatalogText;

// "Usage: <MyName> { -? | -H | -v |", the command's pieces, " }" and the
// end of the line.
void print_usage_line(std::initializer_list<UsagePiece> options);
// One entry of the -H text: its pieces, then an empty line.
void print_help_entry(std::initializer_list<UsagePiece> pieces);

// The argument check, then (with question_first) the short usage and exit
// 0 for any argument starting "-?", then the first pass.
void admin_command_start(CommandFrame& frame, int argc, char** argv, const CommandFrame::Texts& texts,
                         bool question_first);

// Runs call with the severe printer the default (when the program has one),
// then the standard output's printer again; answers call's code.
template <class Call>
int with_severe_printer(CommandFrame& frame, Call call) {
    if (frame.severe_printer) frame.use(frame.severe_printer);
    const int rc = call();
    frame.use(frame.out_printer);
    return rc;
}

// The short usage: the usage line, then exit with code unless it is
// negative.
void admin_usage(void (*line)(), int code);
// -H: the usage line, the standard options (-q too when quiet), then the
// command's entries; exit 0.
[[noreturn]] void admin_help(void (*line)(), bool quiet,
                             std::initializer_list<std::initializer_list<UsagePiece>> entries);
