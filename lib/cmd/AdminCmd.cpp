#include "cmd/AdminCmd.h"

#include <cstring>

#include "cmd/CmdLine.h"
#include "log/Debug.h"

namespace {

void print_pieces(std::initializer_list<UsagePiece> pieces) {
    // MyName rides along for the pieces that name the program.
    for (const UsagePiece& p : pieces) dprintfx(0x83, p.set, p.number, p.text, MyName);
}

}  // namespace

void print_usage_line(std::initializer_list<UsagePiece> options) {
    print_pieces({{1, 41, "Usage: %1$s"},
                  {1, 44, " {"},
                  {1, 48, " -?"},
                  {1, 47, " |"},
                  {1, 46, " -H"},
                  {1, 47, " |"},
                  {1, 49, " -v"},
                  {1, 47, " |"}});
    print_pieces(options);
    print_pieces({{1, 45, " }"}, {0, 0, "\n"}});
}

void print_help_entry(std::initializer_list<UsagePiece> pieces) {
    print_pieces(pieces);
    dprintfx(0x83, 0, 0, "\n\n");
}

void admin_command_start(CommandFrame& frame, int argc, char** argv, const CommandFrame::Texts& texts,
                         bool question_first) {
    frame.check_characters(argc, argv);
    if (question_first)
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], "-?", 2) == 0) texts.usage(0);
    frame.first_pass(argc, argv, texts);
}
