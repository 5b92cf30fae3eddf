// The rules of a program's options: one row per option (its letter, what
// it takes, the options it refuses beside it, the message printed when it
// comes without its words), the checks of an option against its row, and
// the walk over a command line whose options are each a word of their own
// ("-f", "-C file"), as the daemons take them.  The commands' option table
// (cmd/OptionTable.h) builds on these rules with the option reader's
// bundled words.
//
// A refusal prints its catalogue message with the program's name first and
// ends the program with 1, through the program's usage unless the refusal
// says otherwise.  Exclusions are checked in the order the row lists them,
// and within one exclusion the letters in the order written: the first
// excluded option given before this one is the one named.
#pragma once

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

class OptionRules {
public:
    using Usage = std::function<void(int)>;
    using Handler = std::function<void(OptionHit&)>;

    // program: the name the refusals begin with; or the place that holds
    // it, read at each refusal (a program may change its name as it goes).
    OptionRules(std::vector<OptionRow> rows, Usage usage, const char* program);
    OptionRules(std::vector<OptionRow> rows, Usage usage, const char* const* program);

    // The option reader's string of the rows ("Dj^f!%..."); '@' has none.
    std::string option_string() const;
    // Walks the words after the program's name, each option a word of its
    // own and a value the next word (whatever it is): an option the rows do
    // not name prints the usage (exit 1), as does a word that follows no
    // option when the rows have no '@'.  Every other option is checked
    // against its row, handed to take, then counts as given.
    void walk_words(int argc, char** argv, const Handler& take);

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
    const std::vector<OptionRow>& rows() const { return rows_; }

protected:
    // The checks of the hit's row, take, and the hit counted as given.
    void take_hit(OptionHit& hit, const Handler& take);

private:
    std::vector<OptionRow> rows_;
    Usage usage_;
    const char* program_;
    const char* const* program_at_;
    bool given_[128] = {};
};
