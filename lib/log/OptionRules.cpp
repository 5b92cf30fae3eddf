/*
 * Cuts a command line into hits, each an option letter with copies of its words, and enforces the
 * option table on them one at a time. The walk passes each hit to a common step that finds its
 * row, runs the exclusion checks, hands the hit to the program's handler and then records the
 * letter as given. Exclusions read that record, so they depend on the order of the options on the
 * command line. A failed check does not return: it ends the process with status 1.
 */
#include "log/OptionRules.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/Debug.h"

namespace {

// The suffix option_string puts after a letter, so rows D (none), j (list) and f (fields) give
// "Dj^f!%".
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

// A null-terminated array of copies of words[first, last); null when there
// are none.
char** copy_words(char** words, int first, int last) {
    if (last <= first) return nullptr;
    // The extra zeroed slot is the terminating null: words 2 up to 5 take four pointers, three of
    // them filled.
    char** out = static_cast<char**>(std::calloc(static_cast<std::size_t>(last - first) + 1, sizeof(char*)));
    if (!out) std::abort();
    for (int i = first; i < last; ++i) out[i - first] = strdup(words[i]);
    return out;
}

void free_copies(char** words) {
    for (char** w = words; w && *w; ++w) std::free(*w);
    std::free(words);
}

// A lone "-" counts as an ordinary word, while "-5" counts as an option.
bool is_option_word(const char* w) { return w && w[0] == '-' && w[1] != '\0'; }

}  // namespace

OptionRules::OptionRules(std::vector<OptionRow> rows, Usage usage, const char* program)
    : rows_(std::move(rows)), usage_(std::move(usage)), program_(program ? program : ""), program_at_(nullptr) {}

OptionRules::OptionRules(std::vector<OptionRow> rows, Usage usage, const char* const* program)
    : rows_(std::move(rows)), usage_(std::move(usage)), program_(""), program_at_(program) {}

std::string OptionRules::option_string() const {
    std::string s;
    for (const OptionRow& r : rows_) {
        if (r.letter == '@') continue;
        s += r.letter;
        s += mark_of(r.arg);
    }
    return s;
}

const OptionRow* OptionRules::row(char letter) const {
    for (const OptionRow& r : rows_)
        if (r.letter == letter) return &r;
    return nullptr;
}

bool OptionRules::given(char letter) const {
    // Where char is signed, a byte above 127 would be a negative index; the cast lets the bound of
    // 128 turn it away.
    const unsigned char u = static_cast<unsigned char>(letter);
    return u < 128 && given_[u];
}

char OptionRules::first_given(const char* letters) const {
    for (const char* p = letters; p && *p; ++p)
        if (given(*p)) return *p;
    return 0;
}

void OptionRules::mark_given(char letter) {
    const unsigned char u = static_cast<unsigned char>(letter);
    if (u < 128) given_[u] = true;
}

void OptionRules::usage_exit() const {
    if (usage_) usage_(1);
    std::exit(1);
}

void OptionRules::refuse(const Refusal& r, const char* option, const char* earlier) const {
    // D_ALWAYS, D_NOHEADER and D_NLS (0x1 + 0x2 + 0x80): a catalogue line without the header.
    const std::uint64_t flags = 0x83;
    const char* p = program_at_ ? *program_at_ : program_;
    if (!p) p = "";
    switch (r.args) {
        case RefusalArgs::none: dprintfx(flags, r.set, r.number, r.format, p); break;
        case RefusalArgs::option: dprintfx(flags, r.set, r.number, r.format, p, option); break;
        case RefusalArgs::earlier: dprintfx(flags, r.set, r.number, r.format, p, earlier); break;
        case RefusalArgs::option_earlier: dprintfx(flags, r.set, r.number, r.format, p, option, earlier); break;
        case RefusalArgs::option_text: dprintfx(flags, r.set, r.number, r.format, p, option, r.text); break;
    }
    if (r.end == RefusalEnd::usage) usage_exit();
    std::exit(1);
}

void OptionRules::incompatible(const char* now, const char* earlier) const {
    static const Refusal generic{1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                                 RefusalArgs::option_earlier};
    refuse(generic, now, earlier);
}

void OptionRules::check(char letter) const {
    const OptionRow* r = row(letter);
    if (!r) return;
    const std::string now = std::string("-") + letter;
    for (const Exclusion& e : r->excludes) {
        // The letter is not yet marked here, so a row that excludes its own letter refuses only a
        // repeat.
        const char other = first_given(e.letters);
        if (!other) continue;
        const std::string earlier = std::string("-") + other;
        if (!e.refusal.format) incompatible(now.c_str(), earlier.c_str());
        refuse(e.refusal, now.c_str(), earlier.c_str());
    }
}

void OptionRules::take_hit(OptionHit& hit, const Handler& take) {
    const OptionRow* r = row(hit.letter);
    if (!r) usage_exit();
    check(hit.letter);
    if (!hit.list && r->arg != OptionArg::none && r->missing.format) {
        const std::string now = hit.name();
        refuse(r->missing, now.c_str(), nullptr);
    }
    take(hit);
    // Marked after the handler, which therefore still sees given() false at an option's first
    // appearance.
    if (hit.letter != '@') mark_given(hit.letter);
}

void OptionRules::walk_words(int argc, char** argv, const Handler& take) {
    for (int i = 1; i < argc;) {
        const char* w = argv[i];
        OptionHit hit;
        if (!is_option_word(w)) {
            // Words that follow no option, up to the next option.
            int end = i;
            while (end < argc && !is_option_word(argv[end])) ++end;
            hit.letter = '@';
            hit.list = copy_words(argv, i, end);
            // One '@' hit covers a run of words; with -f a flag, "a b -f c" makes two such hits.
            hit.count = end - i;
            i = end;
        } else {
            // Only two-character words qualify, so "-fx" ends in the usage, as does "-@", which
            // must not reach the row for plain words.
            const OptionRow* r = w[2] == '\0' && w[1] != '@' ? row(w[1]) : nullptr;
            if (!r) usage_exit();
            hit.letter = w[1];
            ++i;
            int end = i;
            if (r->arg == OptionArg::value) {
                // The next word is taken even if it looks like an option: "-C -f" gives C the
                // value "-f".
                end = i < argc ? i + 1 : i;
            } else if (r->arg != OptionArg::none) {
                // For a signed list the first word is exempt from the option test: in "-p -5 -x",
                // "-5" belongs to p and "-x" ends the list.
                while (end < argc && !(is_option_word(argv[end]) && !(end == i && r->arg == OptionArg::signed_list)))
                    ++end;
            }
            hit.list = copy_words(argv, i, end);
            hit.count = end - i;
            i = end;
        }
        take_hit(hit, take);
        free_copies(hit.list);
        hit.list = nullptr;
    }
}
