// The option table of a program: one row per option (its letter, what it
// takes, the options it refuses beside it, the message printed when it
// comes without its words), and the one walk over the arguments that
// checks every option against its row and hands it to the program.
//
// Two styles of command line:
//  - bundled (the commands): the option reader's rules (QwGetOpt): flag
//    letters may share a word ("-lW"), a value or a list may follow its
//    letter in the same word ("-jhost.1") or in the next words, and words
//    that follow no option come as '@';
//  - separate (the daemons): every option is a word of its own ("-f"), a
//    value is the next word.
//
// A refusal prints its catalogue message with the program's name (MyName)
// first and ends the program with 1, through the program's usage unless
// the refusal says otherwise.  Exclusions are checked in the order the row
// lists them, and within one exclusion the letters in the order written:
// the first excluded option given before this one is the one named.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What an option takes.
enum class OptionArg {
    none,         // a flag
    value,        // one word
    list,         // the words up to the next option
    signed_list,  // a list whose first word may begin with '+' or '-'
    fields,       // the -f / -r field specifiers ("%id" ...)
};

// What a refusal's message takes after the program's name.
enum class RefusalArgs {
    none,
    option,          // the option refused ("-c")
    earlier,         // the option given before it
    option_earlier,  // both, in that order
    option_text,     // the option and the refusal's text
};

enum class RefusalEnd { usage, exit };

struct Refusal {
    int set = 0;
    int number = 0;
    const char* format = nullptr;  // null: no refusal of its own
    RefusalArgs args = RefusalArgs::none;
    const char* text = nullptr;  // the last argument of option_text
    RefusalEnd end = RefusalEnd::usage;
};

// Options that may not come before this one.  Without a refusal of its
// own: "2512-038 The <this> option and the <earlier> option are not
// compatible." and the usage.
struct Exclusion {
    const char* letters;
    Refusal refusal = {};
};

struct OptionRow {
    char letter;  // '@' for the words that follow no option
    OptionArg arg = OptionArg::none;
    std::vector<Exclusion> excludes = {};
    // Printed when a value or list option comes without any word (no
    // format: nothing is refused and the program sees an empty hit).
    Refusal missing = {};
};

// One option met on the command line.
struct OptionHit {
    char letter = 0;
    // The option's words as a null-terminated array of copies (null when
    // there are none); the walk frees it after the program's handler.
    char** list = nullptr;
    int count = 0;
    const char* value() const { return list ? list[0] : nullptr; }
    std::string name() const { return std::string("-") + letter; }
};

enum class OptionStyle { bundled, separate };

class OptionTable {
public:
    using Usage = std::function<void(int)>;
    using Handler = std::function<void(OptionHit&)>;

    OptionTable(std::vector<OptionRow> rows, Usage usage, OptionStyle style = OptionStyle::bundled);

    // The option reader's string of the table ("Dj^f!%..."); '@' has none.
    std::string option_string() const;
    // Walks the arguments after the program's name: an option the table
    // does not name prints the usage (exit 1); every other one is checked
    // against its row and handed to take, then counts as given.
    void walk(int argc, char** argv, const Handler& take);

    bool given(char letter) const;
    // The first of letters given so far; 0 when none.
    char first_given(const char* letters) const;
    // Counts letter as given (for instance a job list that came in the
    // words after another option).
    void mark_given(char letter);
    // The exclusion checks of letter's row, as the walk makes them.
    void check(char letter) const;
    // Prints refusal's message and ends the program.
    [[noreturn]] void refuse(const Refusal& refusal, const char* option, const char* earlier) const;
    // 2512-038 for now and earlier, then the usage.
    [[noreturn]] void incompatible(const char* now, const char* earlier) const;
    [[noreturn]] void usage_exit() const;

    const OptionRow* row(char letter) const;

private:
    void take_hit(OptionHit& hit, const Handler& take);
    void walk_bundled(int argc, char** argv, const Handler& take);
    void walk_separate(int argc, char** argv, const Handler& take);

    std::vector<OptionRow> rows_;
    Usage usage_;
    OptionStyle style_;
    bool given_[128] = {};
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
