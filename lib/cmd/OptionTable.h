// The option table of a command: the rules of its options (log/OptionRules.h)
// and the one walk over its arguments that checks every option against its
// row and hands it to the command, with the usage and help texts that the
// commands assemble.  Refusals begin with the command's name (MyName).
//
// Two styles of command line:
//  - bundled (the commands): the option reader's rules (QwGetOpt): flag
//    letters may share a word ("-lW"), a value or a list may follow its
//    letter in the same word ("-jhost.1") or in the next words, and words
//    that follow no option come as '@';
//  - separate (the daemons): every option is a word of its own ("-f"), a
//    value is the next word.
#pragma once

#include <cstddef>
#include <vector>

#include "log/OptionRules.h"

enum class OptionStyle { bundled, separate };

class OptionTable : public OptionRules {
public:
    OptionTable(std::vector<OptionRow> rows, Usage usage, OptionStyle style = OptionStyle::bundled);

    // Walks the arguments after the program's name in the table's style: an
    // option the table does not name prints the usage (exit 1); every other
    // one is checked against its row and handed to take, then counts as
    // given.
    void walk(int argc, char** argv, const Handler& take);

private:
    void walk_bundled(int argc, char** argv, const Handler& take);

    OptionStyle style_;
};

// ---- usage texts ----

// A catalogue text: the message (set, number) whose default text is text.
struct CatalogText {
    int set;
    int number;
    const char* text;
};

// An assembled usage line: "Usage: <MyName>" (set 1, number 41), each
// piece in turn, a newline.
void print_usage_pieces(const CatalogText* pieces, std::size_t count);
// The rows of an extended help after its usage line: "\n", "Options:"
// (set 1, number 60), then each row after an empty line ("\n\n"), except a
// row that continues the one before it (continues set); a newline ends.
struct HelpRow {
    CatalogText text;
    bool continues = false;
};
void print_help_rows(const HelpRow* rows, std::size_t count);
