#include "cmd/OptionTable.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "cmd/CmdLine.h"
#include "log/Debug.h"
#include "util/SimpleVector.h"

namespace {

const char* mark_of(OptionArg arg) {
    switch (arg) {
        case OptionArg::none: return "";
        case OptionArg::value: return ":";
        case OptionArg::list: return "^";
        case OptionArg::signed_list: return "#";
        case OptionArg::fields: return "!%";
    }
    return "";
}

// A null-terminated array of copies of words[first, last).
char** copy_words(char** words, int first, int last) {
    if (last <= first) return nullptr;
    char** out = static_cast<char**>(std::calloc(static_cast<std::size_t>(last - first) + 1, sizeof(char*)));
    if (!out) OutOfMemory();
    for (int i = first; i < last; ++i) out[i - first] = strdup(words[i]);
    return out;
}

bool is_option_word(const char* w) { return w && w[0] == '-' && w[1] != '\0'; }

}  // namespace

OptionTable::OptionTable(std::vector<OptionRow> rows, Usage usage, OptionStyle style)
    : rows_(std::move(rows)), usage_(std::move(usage)), style_(style) {}

std::string OptionTable::option_string() const {
    std::string s;
    for (const OptionRow& r : rows_) {
        if (r.letter == '@') continue;
        s += r.letter;
        s += mark_of(r.arg);
    }
    return s;
}

const OptionRow* OptionTable::row(char letter) const {
    for (const OptionRow& r : rows_)
        if (r.letter == letter) return &r;
    return nullptr;
}

bool OptionTable::given(char letter) const {
    const unsigned char u = static_cast<unsigned char>(letter);
    return u < 128 && given_[u];
}

char OptionTable::first_given(const char* letters) const {
    for (const char* p = letters; p && *p; ++p)
        if (given(*p)) return *p;
    return 0;
}

void OptionTable::mark_given(char letter) {
    const unsigned char u = static_cast<unsigned char>(letter);
    if (u < 128) given_[u] = true;
}

void OptionTable::usage_exit() const {
    if (usage_) usage_(1);
    std::exit(1);
}

void OptionTable::refuse(const Refusal& r, const char* option, const char* earlier) const {
    const std::uint64_t flags = 0x83;
    switch (r.args) {
        case RefusalArgs::none: dprintfx(flags, r.set, r.number, r.format, MyName); break;
        case RefusalArgs::option: dprintfx(flags, r.set, r.number, r.format, MyName, option); break;
        case RefusalArgs::earlier: dprintfx(flags, r.set, r.number, r.format, MyName, earlier); break;
        case RefusalArgs::option_earlier: dprintfx(flags, r.set, r.number, r.format, MyName, option, earlier); break;
        case RefusalArgs::option_text: dprintfx(flags, r.set, r.number, r.format, MyName, option, r.text); break;
    }
    if (r.end == RefusalEnd::usage) usage_exit();
    std::exit(1);
}

void OptionTable::incompatible(const char* now, const char* earlier) const {
    static const Refusal generic{1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                                 RefusalArgs::option_earlier};
    refuse(generic, now, earlier);
}

void OptionTable::check(char letter) const {
    const OptionRow* r = row(letter);
    if (!r) return;
    const std::string now = std::string("-") + letter;
    for (const Exclusion& e : r->excludes) {
        const char other = first_given(e.letters);
        if (!other) continue;
        const std::string earlier = std::string("-") + other;
        if (!e.refusal.format) incompatible(now.c_str(), earlier.c_str());
        refuse(e.refusal, now.c_str(), earlier.c_str());
    }
}

void OptionTable::take_hit(OptionHit& hit, const Handler& take) {
    const OptionRow* r = row(hit.letter);
    if (!r) usage_exit();
    check(hit.letter);
    if (!hit.list && r->arg != OptionArg::none && r->missing.format) {
        const std::string now = hit.name();
        refuse(r->missing, now.c_str(), nullptr);
    }
    take(hit);
    if (hit.letter != '@') mark_given(hit.letter);
}

void OptionTable::walk(int argc, char** argv, const Handler& take) {
    if (style_ == OptionStyle::bundled)
        walk_bundled(argc, argv, take);
    else
        walk_separate(argc, argv, take);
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

void OptionTable::walk_separate(int argc, char** argv, const Handler& take) {
    for (int i = 1; i < argc;) {
        const char* w = argv[i];
        OptionHit hit;
        if (!is_option_word(w)) {
            // Words that follow no option, up to the next option.
            int end = i;
            while (end < argc && !is_option_word(argv[end])) ++end;
            hit.letter = '@';
            hit.list = copy_words(argv, i, end);
            hit.count = end - i;
            i = end;
        } else {
            const OptionRow* r = w[2] == '\0' && w[1] != '@' ? row(w[1]) : nullptr;
            if (!r) usage_exit();
            hit.letter = w[1];
            ++i;
            int end = i;
            if (r->arg == OptionArg::value) {
                end = i < argc ? i + 1 : i;
            } else if (r->arg != OptionArg::none) {
                while (end < argc && !(is_option_word(argv[end]) && !(end == i && r->arg == OptionArg::signed_list)))
                    ++end;
            }
            hit.list = copy_words(argv, i, end);
            hit.count = end - i;
            i = end;
        }
        take_hit(hit, take);
        free_words(hit.list);
        hit.list = nullptr;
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
