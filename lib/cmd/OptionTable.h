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
//    value is the next word;
//  - getopt (the commands that have always read their options so): the C
//    library's getopt over the table's letters, which moves the words that
//    follow no option behind the options (getopt_in_order: options end at
//    the first such word), takes "--" as the end of the options and
//    complains of an unknown letter on standard error unless told not to.
//    getopt answers '?' for -?, for a letter it does not know and for an
//    option without its value: that is the '?' row's hit when the table has
//    one.  A list row takes its value and the words after it up to the
//    next one that begins with '-' (or is empty).  The words after the
//    options come as one '@' hit when the table has an '@' row; without
//    one they print the usage (exit 1).  A handler may read further words
//    through optind.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "log/OptionRules.h"

enum class OptionStyle { bundled, separate, getopt, getopt_in_order };

class OptionTable : public OptionRules {
public:
    OptionTable(std::vector<OptionRow> rows, Usage usage, OptionStyle style = OptionStyle::bundled);

    // Walks the arguments after the program's name in the table's style: an
    // option the table does not name goes to the unknown handler (by
    // default the usage, exit 1); every other one is checked against its
    // row and handed to take, then counts as given.  Answers the index of
    // the first word after the options (getopt styles; argc otherwise).
    int walk(int argc, char** argv, const Handler& take);
    // Ends the walk after the option being handled.
    void stop() { stopped_ = true; }
    // Where the walk hands a letter the table does not name (getopt styles:
    // '?' when the table has no '?' row), before the usage (exit 1).
    void on_unknown(std::function<void(char)> unknown) { unknown_ = std::move(unknown); }
    // getopt styles: whether getopt complains of a bad option on standard
    // error (it does unless told not to).
    void getopt_complaints(bool on) { complaints_ = on; }

private:
    void walk_bundled(int argc, char** argv, const Handler& take);
    int walk_getopt(int argc, char** argv, const Handler& take);
    [[noreturn]] void unknown(char letter) const;

    OptionStyle style_;
    std::function<void(char)> unknown_;
    bool complaints_ = true;
    bool stopped_ = false;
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

// -H (help, which ends the program) or -v: the version line, and the walk
// ends there.
void answer_help_or_version(OptionTable& table, char letter, void (*help)());
