#include "cmd/OptionTable.h"

#include <utility>

#include "cmd/CmdLine.h"
#include "log/Debug.h"
#include "util/SimpleVector.h"

OptionTable::OptionTable(std::vector<OptionRow> rows, Usage usage, OptionStyle style)
    : OptionRules(std::move(rows), std::move(usage), &MyName), style_(style) {}

void OptionTable::walk(int argc, char** argv, const Handler& take) {
    if (style_ == OptionStyle::bundled)
        walk_bundled(argc, argv, take);
    else
        walk_words(argc, argv, take);
}

void OptionTable::walk_bundled(int argc, char** argv, const Handler& take) {
    SimpleVector<string> words(0, 5);
    const std::string options = option_string();
    QwGetOpt opt(argc, argv, options.c_str(), ' ', words);
    opt.check_valid_optlist();
    char c = 0;
    while (opt.next(&c) != -1) {
        if (opt.unknown()) usage_exit();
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
    for (std::size_t i = 0; i < count; ++i) dprintfx(0x83, pieces[i].set, pieces[i].number, "%1$s", pieces[i].text);
    dprintfx(3, "\n");
}

void print_help_rows(const HelpRow* rows, std::size_t count) {
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 60, "Options:");
    for (std::size_t i = 0; i < count; ++i) {
        if (!rows[i].continues) dprintfx(3, "\n\n");
        dprintfx(0x83, rows[i].text.set, rows[i].text.number, "%1$s", rows[i].text.text);
    }
    dprintfx(3, "\n");
}
