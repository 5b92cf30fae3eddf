#include "cmd/AdminCmd.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd/CmdLine.h"
#include "cmd/JobCmd.h"
#include "log/Debug.h"

void print_usage_line(std::initializer_list<UsagePiece> options) {
    std::vector<UsagePiece> pieces{{1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"},
                                   {1, 47, " |"}, {1, 49, " -v"}, {1, 47, " |"}};
    pieces.insert(pieces.end(), options.begin(), options.end());
    pieces.push_back({1, 45, " }"});
    print_usage_pieces(pieces.data(), pieces.size());
}

void print_help_entry(std::initializer_list<UsagePiece> pieces) {
    for (const UsagePiece& p : pieces) dprintfx(0x83, p.set, p.number, "%1$s", p.text);
    dprintfx(0x83, 0, 0, "\n\n");
}

void admin_command_start(CommandFrame& frame, int argc, char** argv, const CommandFrame::Texts& texts,
                         bool question_first) {
    if (question_first)
        check_and_answer_question(frame, argc, argv, texts.usage);
    else
        frame.check_characters(argc, argv);
    frame.first_pass(argc, argv, texts);
}

void admin_usage(void (*line)(), int code) {
    line();
    if (code >= 0) std::exit(code);
}

void admin_help(void (*line)(), bool quiet, std::initializer_list<std::initializer_list<UsagePiece>> entries) {
    line();
    print_standard_options_help(quiet);
    for (const auto& e : entries) print_help_entry(e);
    std::exit(0);
}
