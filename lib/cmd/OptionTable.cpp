/*
 * Walks a command's arguments in the table's style and turns each option into an OptionHit, which
 * take_hit passes to the command's handler. The getopt walk builds its own word lists, the bundled
 * one gets them from QwGetOpt, and both free a list as soon as its hit is handled, so a handler
 * must copy what it keeps. A handler ends the walk through stop(), which takes effect before the
 * next option is read.
 */
#include "cmd/OptionTable.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cmd/CmdLine.h"
#include "log/Debug.h"
#include "util/SimpleVector.h"

OptionTable::OptionTable(std::vector<OptionRow> rows, Usage usage, OptionStyle style)
    : OptionRules(std::move(rows), std::move(usage), &MyName), style_(style) {}

int OptionTable::walk(int argc, char** argv, const Handler& take) {
    if (style_ == OptionStyle::getopt || style_ == OptionStyle::getopt_in_order) return walk_getopt(argc, argv, take);
    if (style_ == OptionStyle::bundled)
        walk_bundled(argc, argv, take);
    else
        walk_words(argc, argv, take);
    return argc;
}

// The handler speaks first, then the usage ends the program. The walks rely on this not returning:
// walk_getopt uses the row right after the call.
void OptionTable::unknown(char letter) const {
    if (unknown_) unknown_(letter);
    usage_exit();
}

namespace {

// A null-terminated array of copies of words; null when there are none.
char** copies_of(const std::vector<const char*>& words) {
    // The array has one slot more than the words, and calloc leaves it null as the end mark.
    if (words.empty()) return nullptr;
    char** out = static_cast<char**>(std::calloc(words.size() + 1, sizeof(char*)));
    if (!out) std::abort();
    for (std::size_t i = 0; i < words.size(); ++i) out[i] = strdup(words[i]);
    return out;
}

}  // namespace

int OptionTable::walk_getopt(int argc, char** argv, const Handler& take) {
    // getopt's marks: a letter that takes anything takes its value.
    std::string letters = style_ == OptionStyle::getopt_in_order ? "+" : "";
    // A flag row q and a list row u give "qu:". The '@' row stands for loose words, so it is no
    // letter for getopt.
    for (const OptionRow& r : rows()) {
        if (r.letter == '@') continue;
        letters += r.letter;
        if (r.arg != OptionArg::none) letters += ':';
    }
    ::opterr = complaints_ ? 1 : 0;
    int c = 0;
    while (!stopped_ && (c = ::getopt(argc, argv, letters.c_str())) != -1) {
        const OptionRow* r = row(static_cast<char>(c));
        if (!r) unknown(static_cast<char>(c));
        std::vector<const char*> words;
        // For a list row, "-u ann bob -q" yields ann and bob; moving optind past bob keeps getopt
        // from meeting it again as a loose word.
        if (r->arg != OptionArg::none && ::optarg) {
            words.push_back(::optarg);
            if (r->arg == OptionArg::list)
                while (::optind < argc && argv[::optind][0] != '-' && argv[::optind][0] != '\0')
                    words.push_back(argv[::optind++]);
        }
        OptionHit hit;
        hit.letter = r->letter;
        hit.list = copies_of(words);
        hit.count = static_cast<int>(words.size());
        take_hit(hit, take);
        QwGetOpt::freelist(&hit.list);
    }
    // After stop() the remaining words are neither handed over nor refused.
    if (stopped_ || ::optind >= argc) return ::optind;
    if (!row('@')) usage_exit();
    OptionHit rest;
    rest.letter = '@';
    rest.list = copies_of(std::vector<const char*>(argv + ::optind, argv + argc));
    rest.count = argc - ::optind;
    take_hit(rest, take);
    QwGetOpt::freelist(&rest.list);
    return ::optind;
}

void OptionTable::walk_bundled(int argc, char** argv, const Handler& take) {
    SimpleVector<string> words(0, 5);
    const std::string options = option_string();
    QwGetOpt opt(argc, argv, options.c_str(), ' ', words);
    opt.check_valid_optlist();
    char c = 0;
    while (!stopped_ && opt.next(&c) != -1) {
        if (opt.unknown()) unknown(c);
        OptionHit hit;
        hit.letter = c;
        hit.list = opt.list();
        hit.count = opt.listsize();
        take_hit(hit, take);
        QwGetOpt::freelist(&hit.list);
    }
}

// ---- usage texts ----

void print_usage_pieces(const CatalogText* pieces, std::size_t count) {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    // Each text is passed as an argument to "%1$s", so a percent sign in it is not read as a
    // format.
    for (std::size_t i = 0; i < count; ++i) dprintfx(0x83, pieces[i].set, pieces[i].number, "%1$s", pieces[i].text);
    dprintfx(3, "\n");
}

void print_help_rows(const HelpRow* rows, std::size_t count) {
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 60, "Options:");
    for (std::size_t i = 0; i < count; ++i) {
        // The line breaks come before a row, not after it, so a continuing row goes on directly
        // where the last one ended.
        if (!rows[i].continues) dprintfx(3, "\n\n");
        dprintfx(0x83, rows[i].text.set, rows[i].text.number, "%1$s", rows[i].text.text);
    }
    dprintfx(3, "\n");
}

void answer_help_or_version(OptionTable& table, char letter, void (*help)()) {
    // If help returned, the version line would be printed as well.
    if (letter == 'H') help();
    print_version_line(MyName);
    std::fflush(stdout);
    table.stop();
}
