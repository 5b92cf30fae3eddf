/*
 * Turns the text of a configuration keyword into a typed value and stores it in a record, driven
 * by tables whose rows carry the type, default, validator and store function. A value passes
 * through kw_convert, which puts the default in place of empty text, converts by type and runs the
 * validator; the row's apply function then writes the result into the record. Failures travel back
 * as a reason text, with null for success. The cluster table feeds QwCluster, whose constructor
 * sets the defaults first. Converted defaults sit in a mutex-guarded cache shared by threads,
 * while reasons built at run time sit in per-thread buffers that a later failure may overwrite.
 */
#include "config/Keywords.h"

#include <climits>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "log/Debug.h"

// ---- conversion helpers ----

namespace {

// Newline and carriage return do not count as blanks, so one inside a value stays part of its
// word.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Words separated by blanks (and by commas when commas is set).
std::vector<std::string> split_words(const std::string& text, bool commas) {
    // Runs of separators collapse, so the result holds no empty word: with commas set, "a,, b"
    // gives "a" and "b"; without it, "a,," and "b". Callers lean on this when they read w[0] or
    // w.back() without a test. Text made of separators alone gives an empty list.
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (is_blank(c) || (commas && c == ',')) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no separator behind it, so the loop has not pushed it yet.
    if (!word.empty()) words.push_back(word);
    return words;
}

// A whole decimal number with an optional sign, nothing else.
bool parse_int64(const std::string& text, int64_t& out) {
    // out is written on success alone; on every failure path it keeps the value the caller gave
    // it.
    if (text.empty()) return false;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return false;
    // strtoll by itself would skip leading white space and let " 12" pass. With every character
    // checked first, overflow is the one thing left for strtoll to report. A lone sign was refused
    // above, since i then equals the size.
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number. On overflow it returns the nearest limit, which would look like a
    // valid value without the test.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    out = v;
    return true;
}

bool parse_int32(const std::string& text, int32_t& out) {
    // Parsed at 64 bits and then narrowed, so 2147483648 is refused instead of turning into
    // -2147483648. As in parse_int64, out is left alone on failure.
    int64_t v = 0;
    if (!parse_int64(text, v)) return false;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Bytes are compared as unsigned: where char is signed, the bytes of UTF-8 text from 0x80 up would
// be negative and count as below 0x20. Tab is let through, DEL (0x7f) is not.
bool has_nul_or_control(const std::string& text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t') return true;
        if (u == 0x7f) return true;
    }
    return false;
}

// Names of users, groups and classes: letters, digits, '.', '_' and '-',
// not beginning with '-'.
bool is_plain_name(const std::string& name) {
    // The empty test comes first so that name[0] is read from a nonempty name. A leading digit or
    // dot is accepted; a leading '-' is not.
    if (name.empty() || name[0] == '-') return false;
    for (char c : name) {
        // isalnum is undefined for a negative argument, which a byte from 0x80 up would be where
        // char is signed, hence the cast.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

// Wider than is_plain_name by ':', which lets a numeric IPv6 address pass, and bounded at 255
// characters. Characters are checked, not structure, so "a..b" passes, and no name is looked up.
bool is_host_name(const std::string& name) {
    if (name.empty() || name[0] == '-' || name.size() > 255) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == ':'))
            return false;
    }
    return true;
}

// A choice list ends with an entry whose name is null; without it the walk would run past the
// array. The match ignores case and the first entry that fits wins. A null list and an unknown
// name both answer null.
const KwChoice* find_choice(const KwChoice* choices, const std::string& name) {
    if (!choices) return nullptr;
    for (const KwChoice* c = choices; c->name; ++c) {
        if (stricmp(c->name, name.c_str()) == 0) return c;
    }
    return nullptr;
}

// The reason text of a choice: "not one of A, B, C".  Kept per thread.
const char* choice_reason(const KwChoice* choices) {
    // The caller gets a bare pointer, so the buffer has to outlive the call; being per thread, it
    // lets two threads convert at once. The text holds until the next call on the same thread, so
    // whoever keeps it longer must copy it.
    thread_local std::string reason;
    reason = "not one of";
    const char* sep = " ";
    for (const KwChoice* c = choices; c && c->name; ++c) {
        reason += sep;
        reason += c->name;
        sep = ", ";
    }
    return reason.c_str();
}

// "name(count)" (or a bare name when bare_count >= 0, which is its count).
bool parse_counted(const std::string& word, int32_t bare_count, std::string& name, int32_t& count) {
    std::size_t open = word.find('(');
    // No parenthesis means a bare name. bare_count decides its fate: with 1, as for a counted
    // list, "small" is small with a count of 1; with -1, as for a start rule, it is refused.
    if (open == std::string::npos) {
        if (bare_count < 0 || !is_plain_name(word)) return false;
        name = word;
        count = bare_count;
        return true;
    }
    // With '(' found and ')' last, open is at most size - 2, so the length computed below cannot
    // wrap round. In "small(4)" open is 5 and the size 8: the name is "small", the digits start at
    // 6 and have length 8 - 5 - 2 = 1.
    if (word.back() != ')') return false;
    name = word.substr(0, open);
    std::string digits = word.substr(open + 1, word.size() - open - 2);
    // name and count may already have changed when this fails, so they count for something only
    // after true. "a()" fails because empty digits are no number, "a(-1)" by the test for a
    // negative count.
    if (!is_plain_name(name) || !parse_int32(digits, count) || count < 0) return false;
    return true;
}

// Entries "name(amount)", each name once; ALL is ConsumableCpus's only.
const char* convert_resources(const std::string& text, KwValue& out) {
    thread_local std::string reason;
    // Blanks separate entries and so cannot stand inside one: "licence( 4 )" falls into three
    // words and is refused. Entries ahead of a bad one are already in out when the reason is
    // returned.
    for (const std::string& w : split_words(text, true)) {
        const std::size_t open = w.find('(');
        // Guards the substr arithmetic below: '(' must exist with a name before it, and ')' must
        // be the last character, which puts it after the '('. An empty amount, as in "x()", still
        // counts as shaped and is refused further down.
        const bool shaped = open != std::string::npos && open > 0 && w.back() == ')';
        const std::string name = shaped ? w.substr(0, open) : w;
        const std::string amount = shaped ? w.substr(open + 1, w.size() - open - 2) : std::string();
        int64_t v = 0;
        if (!shaped || !is_plain_name(name)) {
            reason = "the resource entry \"" + w + "\" is not name(amount)";
            return reason.c_str();
        }
        // ALL is matched in any case but the resource name exactly, so "ConsumableCpus(all)" is
        // taken and "consumablecpus(ALL)" is refused.
        if (stricmp(amount.c_str(), "ALL") == 0) {
            if (name != "ConsumableCpus") {
                reason = "the resource entry \"" + w + "\": only ConsumableCpus may be ALL";
                return reason.c_str();
            }
            // The marker travels in amounts like a real amount, so a reader of the list has to
            // test for it before calculating with it, as kw_floating_resources does.
            v = KW_RESOURCE_ALL;
        } else if (amount.empty() || amount[0] == '+' || amount[0] == '-' || !parse_int64(amount, v)) {
            // parse_int64 accepts a sign, so the condition refuses one by its first character:
            // "x(+4)" and "x(-0)" end here, while "x(0)" passes.
            reason = "the resource entry \"" + w + "\" has no whole amount of 0 or more";
            return reason.c_str();
        }
        // Names are compared with their case, so "lic(1) LIC(2)" makes two resources and "lic(1)
        // lic(2)" is an error rather than a sum.
        for (const std::string& seen : out.words) {
            if (seen == name) {
                reason = "the resource " + name + " is given twice";
                return reason.c_str();
            }
        }
        // words[i] and amounts[i] describe one resource, so the two lists grow together.
        out.words.push_back(name);
        out.amounts.push_back(v);
    }
    return nullptr;
}

const char* convert_preempt_rule(const std::string& text, KwValue& out) {
    // The value is one or more groups of a head and a braced list of names. "ALL:VC {a b} ENOUGH
    // {c}" gives words a, b, c; numbers PREEMPT_ALL twice, then PREEMPT_ENOUGH; methods
    // PREEMPT_VACATE twice, then PREEMPT_SUSPEND. The three lists must stay equally long, because
    // apply_preempt_rule reads them with one index.
    static const char* const bad = "not a preempt rule: ALL[:method] { class ... } or ENOUGH[:method] { class ... }";
    // Braces are tokens of their own, written with or without blanks.
    std::string spaced;
    for (char c : text) {
        if (c == '{' || c == '}') {
            spaced += ' ';
            spaced += c;
            spaced += ' ';
        } else {
            spaced += c;
        }
    }
    // Commas do not separate here: "{ a, b }" yields the token "a,", which is_plain_name refuses.
    std::vector<std::string> tokens = split_words(spaced, false);
    std::size_t i = 0;
    // Text of blanks alone is not empty to kw_convert and arrives here. It is an error, whereas a
    // truly empty value is accepted there and drops the class's rule.
    if (tokens.empty()) return bad;
    while (i < tokens.size()) {
        std::string head = tokens[i++];
        std::string type_word = head;
        // The method of a head that names none: "ALL { a }" means the same as "ALL:SU { a }".
        std::string method_word = "SU";
        std::size_t colon = head.find(':');
        if (colon != std::string::npos) {
            type_word = head.substr(0, colon);
            // "ALL:" leaves an empty method word. That matches no method name and so gives the
            // unknown-method reason, not the default SU.
            method_word = head.substr(colon + 1);
        }
        int32_t type;
        if (stricmp(type_word.c_str(), "ALL") == 0) {
            type = PREEMPT_ALL;
        } else if (stricmp(type_word.c_str(), "ENOUGH") == 0) {
            type = PREEMPT_ENOUGH;
        } else {
            return bad;
        }
        int32_t method = -1;
        // Walks the codes themselves, so the constants from PREEMPT_SUSPEND to PREEMPT_USER_HOLD
        // must follow each other without a gap and preemptMethodName must know each one. For a
        // code it does not know, the word "unknown" would match as a method.
        for (int m = PREEMPT_SUSPEND; m <= PREEMPT_USER_HOLD; ++m) {
            if (stricmp(method_word.c_str(), preemptMethodName(m)) == 0) method = m;
        }
        if (method < 0) return "unknown preempt method (SU, VC, RM, SH or UH)";
        // The text may end right after the head, so i is tested before tokens[i] is read. "ALL :VC
        // { a }" fails here as well, since the blank makes ":VC" a token where the brace should
        // be.
        if (i >= tokens.size() || tokens[i] != "{") return bad;
        ++i;
        int names = 0;
        while (i < tokens.size() && tokens[i] != "}") {
            if (tokens[i] == "{" || !is_plain_name(tokens[i])) return bad;
            // The type and method of the head are repeated for every name of its group, which
            // keeps the three lists aligned and spares later code the grouping.
            out.words.push_back(tokens[i]);
            out.numbers.push_back(type);
            out.methods.push_back(method);
            ++names;
            ++i;
        }
        // Running out of tokens means that the closing brace is missing. A group without names,
        // "ALL { }", is an error too.
        if (i >= tokens.size() || names == 0) return bad;
        ++i;  // the closing brace
    }
    return nullptr;
}

const char* convert_start_rule(const std::string& text, KwValue& out) {
    // "small(2), big(0) !test" gives words small and big, numbers 2 and 0, and excluded test.
    // words and numbers run in parallel, while excluded is a list of its own. A count of 0 is
    // allowed.
    for (const std::string& word : split_words(text, true)) {
        // split_words yields no empty word, so word[0] exists. A lone "!" leaves an empty name and
        // is refused; "! test" is refused for the same reason, since the blank cuts the mark off
        // from its name.
        if (word[0] == '!') {
            std::string name = word.substr(1);
            if (!is_plain_name(name)) return "not a start rule: class(count) ... !class ...";
            out.excluded.push_back(name);
            continue;
        }
        std::string name;
        int32_t count = 0;
        // The -1 makes the count compulsory: a bare class name has no meaning in a start rule.
        if (!parse_counted(word, -1, name, count)) return "not a start rule: class(count) ... !class ...";
        out.words.push_back(name);
        out.numbers.push_back(count);
    }
    // Exclusions alone, such as "!test", are not enough. Empty words must not come out of a
    // successful conversion of written text, because apply_start_rule takes them as the order to
    // drop the rule.
    if (out.words.empty()) return "a start rule needs at least one class(count)";
    return nullptr;
}

const char* convert_limit(const std::string& text, KwValue& out) {
    // Blanks separate as well as commas do, so "3600 1800" reads like "3600, 1800".
    std::vector<std::string> words = split_words(text, true);
    if (words.empty() || words.size() > 2) return "not a limit: hard[, soft] in seconds, -1 for none";
    for (const std::string& w : words) {
        int64_t v = 0;
        if (!parse_int64(w, v) || v < -1) return "not a limit: hard[, soft] in seconds, -1 for none";
        out.limits.push_back(v);
    }
    // One number serves as both limits: "3600" becomes 3600 and 3600, "-1" becomes -1 and -1.
    // After success limits therefore holds exactly two entries, the hard one first.
    if (out.limits.size() == 1) out.limits.push_back(out.limits[0]);
    const int64_t hard = out.limits[0];
    const int64_t soft = out.limits[1];
    // -1 stands for no limit, so a plain comparison of numbers would misjudge it: with a hard
    // limit of 3600, a soft limit of -1 is the larger one and is refused. Without a hard limit the
    // soft one is free, so "-1, 600" passes, while "10, 20" fails.
    if (hard >= 0 && (soft < 0 || soft > hard)) return "the soft limit exceeds the hard limit";
    return nullptr;
}

// Fills the KwValue fields that belong to the type and leaves the rest as kw_convert reset them;
// validators and store functions read those same fields. It needs a freshly reset out, because
// list kinds append and FlagSet ORs. The switch has no default label, so a compiler that warns
// about unhandled enumerators can point at a new KwType without a case.
const char* convert_type(const KwRow& row, const std::string& text, KwValue& out) {
    switch (row.type) {
    case KwType::Int:
    case KwType::Interval: {
        int32_t v = 0;
        // The 32-bit range has to be enforced at this point, because store for an int32_t casts
        // without looking.
        if (!parse_int32(text, v)) return "not a whole number within the signed 32-bit range";
        if (row.type == KwType::Interval && v < 0) return "not a number of seconds (0 or more)";
        out.number = v;
        return nullptr;
    }
    case KwType::Int64: {
        int64_t v = 0;
        if (!parse_int64(text, v)) return "not a whole number within the signed 64-bit range";
        out.number = v;
        return nullptr;
    }
    case KwType::Bool: {
        // Compared without case, so "Yes" and "ON" pass. The digits are matched as words and not
        // as numbers, so "2" and "01" are not truth values.
        static const char* const yes[] = {"true", "yes", "on", "1"};
        static const char* const no[] = {"false", "no", "off", "0"};
        for (const char* w : yes) {
            if (stricmp(w, text.c_str()) == 0) {
                out.number = 1;
                return nullptr;
            }
        }
        for (const char* w : no) {
            if (stricmp(w, text.c_str()) == 0) {
                out.number = 0;
                return nullptr;
            }
        }
        return "not a truth value (true or false)";
    }
    case KwType::Float: {
        // strtod leaves errno alone on success, so it is cleared first. The check of end refuses
        // "0.5x", and isfinite refuses "inf" and "nan", which strtod itself accepts.
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v))
            return "not a number";
        out.real = v;
        return nullptr;
    }
    case KwType::String:
    case KwType::Path:
    case KwType::Expression:
        // These kinds are stored as written. An expression is not parsed here, so a syntax error
        // in one goes unnoticed at this stage.
        out.text = text;
        return nullptr;
    case KwType::StringList:
        // Text of commas or blanks alone gives an empty list and no reason; a row that needs at
        // least one entry would have to ask for it in its validator.
        out.words = split_words(text, true);
        return nullptr;
    case KwType::IntList:
        for (const std::string& w : split_words(text, true)) {
            int32_t v = 0;
            if (!parse_int32(w, v)) return "not a list of whole numbers";
            out.numbers.push_back(v);
        }
        return nullptr;
    case KwType::Limit:
        return convert_limit(text, out);
    case KwType::DebugFlags: {
        string unknown;
        out.flags = dprintf_parse_flags(text.c_str(), &unknown);
        // One unknown word fails the whole value; the flags that were recognised are not accepted
        // by themselves. The reason names the unknown words, so it is built at run time and kept
        // per thread.
        if (!unknown.empty()) {
            thread_local std::string reason;
            reason = std::string("unknown debug flags: ") + unknown.chars();
            return reason.c_str();
        }
        return nullptr;
    }
    case KwType::Choice: {
        // Names are tried before numbers, so a list entry whose name looked like a number would
        // win over the numeric reading.
        const KwChoice* c = find_choice(row.choices, text);
        if (!c) {
            // A choice may also be given by its number.
            char* end = nullptr;
            // The number is not compared with the codes of the list: SCHEDULER_TYPE = 2 is taken
            // this way, and so would 7 be. A row that must keep to its codes has a validator for
            // it, as RESERVATION_PREEMPT_METHOD has kw_preempt_method.
            errno = 0;
            long number = std::strtol(text.c_str(), &end, 10);
            // strtol reports through end and errno, and long can be wider than 32 bits, so the
            // range is tested before the cast.
            if (!text.empty() && end && *end == '\0' && errno == 0 && number >= INT32_MIN &&
                number <= INT32_MAX) {
                out.number = static_cast<int32_t>(number);
                out.text = text;
                return nullptr;
            }
            return choice_reason(row.choices);
        }
        out.number = c->code;
        // The text takes the spelling of the list, so "backfill" is kept as "BACKFILL". A value
        // given by number keeps the digits as they were written.
        out.text = c->name;
        return nullptr;
    }
    case KwType::FlagSet:
        for (const std::string& w : split_words(text, true)) {
            const KwChoice* c = find_choice(row.choices, w);
            if (!c) return choice_reason(row.choices);
            // Codes are combined by OR, so those of one list need separate bits. A code of 0 adds
            // nothing: "A_OFF A_ON" comes out as ACCT_ON, in either order.
            out.number |= c->code;
        }
        return nullptr;
    case KwType::Command:
        // Words are cut at blanks with no notion of quoting, so an argument cannot contain a
        // blank. Commas stay part of an argument. words[0] is the program and must start with '/',
        // so that no search path decides what is run.
        out.words = split_words(text, false);
        if (out.words.empty() || out.words[0][0] != '/')
            return "not a command: an absolute program path, then its arguments";
        return nullptr;
    case KwType::CountedList:
        for (const std::string& w : split_words(text, true)) {
            std::string name;
            int32_t count = 0;
            // The 1 is the count of a bare name: "a, b(3)" gives the counts 1 and 3.
            if (!parse_counted(w, 1, name, count)) return "not a list of name(count) entries";
            out.words.push_back(name);
            out.numbers.push_back(count);
        }
        return nullptr;
    case KwType::ResourceList:
        return convert_resources(text, out);
    case KwType::PreemptRule:
        return convert_preempt_rule(text, out);
    case KwType::StartRule:
        return convert_start_rule(text, out);
    }
    return "unknown type";
}

}  // namespace

// ---- the shared operations ----

const char* kw_type_name(KwType type) {
    // The names are string literals, so the pointers stay valid for the life of the program. A
    // value that matches no case falls through to "unknown".
    switch (type) {
    case KwType::Int: return "int";
    case KwType::Int64: return "int64";
    case KwType::Bool: return "bool";
    case KwType::Float: return "float";
    case KwType::String: return "string";
    case KwType::Path: return "path";
    case KwType::StringList: return "string list";
    case KwType::IntList: return "int list";
    case KwType::Interval: return "interval";
    case KwType::Limit: return "limit";
    case KwType::Expression: return "expression";
    case KwType::DebugFlags: return "debug flags";
    case KwType::Choice: return "choice";
    case KwType::FlagSet: return "flag set";
    case KwType::Command: return "command";
    case KwType::CountedList: return "counted list";
    case KwType::ResourceList: return "resource list";
    case KwType::PreemptRule: return "preempt rule";
    case KwType::StartRule: return "start rule";
    }
    return "unknown";
}

std::string kw_readers_text(uint32_t readers) {
    // "all" needs every bit of KW_ALL; otherwise the names are listed in the order of the add
    // calls, so KW_STARTD | KW_NEGOTIATOR gives "negotiator, startd". No bits give an empty text.
    // A new reader needs a line below, or its bit leaves no trace in the text.
    if ((readers & KW_ALL) == KW_ALL) return "all";
    std::string text;
    auto add = [&](uint32_t bit, const char* name) {
        if (!(readers & bit)) return;
        if (!text.empty()) text += ", ";
        text += name;
    };
    add(KW_NEGOTIATOR, "negotiator");
    add(KW_STARTD, "startd");
    add(KW_COMMANDS, "commands");
    add(KW_MASTER, "master");
    return text;
}

// Keywords of these types are written with a class, as in PREEMPT_CLASS[class]. Their apply
// functions take the class name as index and read a null index as a reset of the whole record, so
// a new indexed type has to be added here and follow that convention.
bool kw_is_indexed(KwType type) { return type == KwType::PreemptRule || type == KwType::StartRule; }

// Returns a pointer into the table's own rows, or null when no name fits; with repeated names the
// first row wins. A null name is treated as starting with character 0, which no row with a
// nonempty name shares, so such rows are passed over before stricmp sees the null.
const KwRow* kw_find(const KwTable& table, const char* name) {
    // Rows whose first letter differs are passed over without the whole
    // case-blind comparison: a keyword line is matched against every row.
    const int first = std::tolower(static_cast<unsigned char>(name ? name[0] : 0));
    for (int i = 0; i < table.count; ++i) {
        const char* row = table.rows[i].name;
        if (std::tolower(static_cast<unsigned char>(row ? row[0] : 0)) != first) continue;
        if (stricmp(row, name) == 0) return &table.rows[i];
    }
    return nullptr;
}

// Returns null on success, else a reason that is a literal or sits in a per-thread buffer, to be
// used or copied before the thread converts again. out counts for something only after null: a
// failing conversion may have filled part of it, and a validator judges it after it is filled.
const char* kw_convert(const KwRow& row, const std::string& text, KwValue& out) {
    // Clears what an earlier conversion left. The list kinds append and FlagSet ORs, so a reused
    // out would otherwise mix two values.
    out = KwValue();
    // Both arms end up as a temporary that the reference keeps alive to the end of the function.
    // default_text must not be null, since a std::string cannot be built from a null pointer. For
    // NEGOTIATOR_STREAM_PORT an empty text becomes "9614", which is then converted and validated
    // like a written value.
    const std::string& written = text.empty() ? std::string(row.default_text) : text;
    // Reached when the text and the default are both empty. The single-value kinds listed below
    // have no natural empty value and fail with "no value"; texts, lists, flags and rules succeed
    // with a freshly reset out.
    if (written.empty()) {
        // An empty default: nothing, the empty text or the empty list.
        if (row.type == KwType::Choice || row.type == KwType::Int || row.type == KwType::Int64 ||
            row.type == KwType::Interval || row.type == KwType::Float || row.type == KwType::Bool ||
            row.type == KwType::Limit)
            return "no value";
        // The validator is skipped, as there is nothing to judge. For an indexed keyword this is
        // the path by which an empty value drops a class's rule: apply_preempt_rule and
        // apply_start_rule get empty words and erase the entry.
        return nullptr;
    }
    // Conversions hand c_str() to C functions that stop at the first NUL, so "yes" followed by a
    // NUL and more text would pass as "yes". The test therefore has to come before them.
    if (written.find('\0') != std::string::npos) return "the value holds a NUL byte";
    if (const char* reason = convert_type(row, written, out)) return reason;
    // Runs after the conversion and sees the typed fields, not the text. A row without a validator
    // accepts whatever its type accepts.
    if (row.validator) return row.validator(out);
    return nullptr;
}

namespace {

// The converted defaults of one table.  A record is put at its defaults once
// for every stanza of the administration file (a machine stanza each), so
// the texts of a table's defaults are converted once and the values kept.
// The rows are kept too: a table met later at the same place (one built on
// the stack) has its own defaults converted again.
struct TableDefaults {
    // The address of the table's first row, which serves as the key in the cache. It is compared
    // but not followed, because a table from the stack may be gone by now.
    const KwRow* rows = nullptr;
    // Copies of the rows as they were at conversion time. They tell a different table that now
    // occupies the same address from the one that was converted.
    std::vector<KwRow> seen;
    // values[i] is the converted default of seen[i], in the order of the table's rows.
    std::vector<KwValue> values;
};

// Compares pointers, not the texts behind them. Equal texts at other addresses count as a
// difference, which costs one more conversion and nothing else. The help text and the readers are
// left out because they have no influence on a converted value.
bool same_row(const KwRow& a, const KwRow& b) {
    return a.name == b.name && a.type == b.type && a.default_text == b.default_text && a.validator == b.validator &&
           a.apply == b.apply && a.choices == b.choices;
}

bool describes(const TableDefaults& d, const KwTable& table) {
    // The count is compared before the loop, which then indexes seen within its bounds.
    if (d.rows != table.rows || d.seen.size() != static_cast<std::size_t>(table.count)) return false;
    for (int i = 0; i < table.count; ++i)
        if (!same_row(d.seen[static_cast<std::size_t>(i)], table.rows[i])) return false;
    return true;
}

std::shared_ptr<const TableDefaults> convert_defaults(const KwTable& table) {
    auto d = std::make_shared<TableDefaults>();
    d->rows = table.rows;
    d->seen.assign(table.rows, table.rows + table.count);
    d->values.resize(static_cast<std::size_t>(table.count));
    // The empty text makes kw_convert pick the row's default. The reason it returns is not looked
    // at, so a default in a table has to be one that the row's own type and validator accept.
    for (int i = 0; i < table.count; ++i) kw_convert(table.rows[i], std::string(), d->values[static_cast<std::size_t>(i)]);
    return d;
}

// At most this many tables are kept; the program's own are about a dozen.
constexpr std::size_t kMaxKeptTables = 64;

// Hands out a shared, read-only set. A caller may go on using it after another thread has replaced
// the cache entry, because its shared_ptr keeps the old set alive.
std::shared_ptr<const TableDefaults> defaults_of(const KwTable& table) {
    // Never destroyed: a thread may read the configuration while the
    // process exits.
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::vector<std::shared_ptr<const TableDefaults>>;
    {
        // The lock covers the search and is released before the conversion, so other threads are
        // not held up by it. Two threads that miss at the same moment both convert; the later one
        // replaces the entry with a set of equal values.
        std::lock_guard<std::mutex> lk(mutex);
        for (const auto& d : kept)
            if (describes(*d, table)) return d;
    }
    std::shared_ptr<const TableDefaults> made = convert_defaults(table);
    std::lock_guard<std::mutex> lk(mutex);
    // An entry with the same address is overwritten, not joined by a second one. An address thus
    // has at most one entry, and tables built again and again at one place on the stack do not use
    // up the list.
    for (auto& d : kept)
        if (d->rows == table.rows) {
            d = made;
            return made;
        }
    // A full list is not an error: the set is returned without being kept, and the next call for
    // that table converts its defaults again.
    if (kept.size() < kMaxKeptTables) kept.push_back(made);
    return made;
}

}  // namespace

// block must point to the record type that the table's apply functions cast back to; since it is a
// void pointer, the compiler cannot notice a mismatch. An empty table leaves the record untouched.
void kw_apply_defaults(const KwTable& table, void* block) {
    if (table.count <= 0) return;
    const std::shared_ptr<const TableDefaults> d = defaults_of(table);
    // The null index tells the apply functions that this is a reset. For plain members it makes
    // the default the new value; apply_preempt_rule and apply_start_rule clear the rules of all
    // classes.
    for (int i = 0; i < table.count; ++i) table.rows[i].apply(block, d->values[static_cast<std::size_t>(i)], nullptr);
}

// Makes text fit for one quoted line: control bytes, double quotes and backslashes become \xNN, so
// a tab turns into \x09 and a quote into \x22. Escaping the backslash keeps an escape apart from
// the same characters in the input. Bytes from 0x80 up pass unchanged.
std::string kw_printable(const std::string& text) {
    constexpr std::size_t kMax = 200;
    std::string out;
    // The limit counts bytes read, not characters written: 200 bytes that each need an escape give
    // 800 characters. The cut may fall inside a multi-byte UTF-8 character.
    for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            // An escape is four characters and a NUL, so it takes 5 of the 8 bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kMax) out += "...";
    return out;
}

// ---- validators ----

const char* kw_port(const KwValue& v) {
    // 0 is refused, so a port cannot be left for the system to pick.
    return v.number >= 1 && v.number <= 65535 ? nullptr : "not a port number (1 to 65535)";
}

const char* kw_absolute_path(const KwValue& v) {
    // An empty path stands for one that is not set. The checks below concern the form alone; the
    // file system is not asked, so a path to a file that does not exist passes.
    if (v.text.empty()) return nullptr;
    if (v.text[0] != '/') return "not an absolute path";
    if (has_nul_or_control(v.text)) return "the path holds a control character";
    return nullptr;
}

// Serves whole numbers and floats alike. The conversion fills either number or real and the other
// keeps its reset value, so testing both covers either kind.
const char* kw_non_negative(const KwValue& v) { return v.number >= 0 && v.real >= 0 ? nullptr : "below 0"; }

// Looks at number alone, so it suits the whole-number kinds and not Float, whose value is in real.
const char* kw_positive(const KwValue& v) { return v.number >= 1 ? nullptr : "below 1"; }

const char* kw_minus_one_or_more(const KwValue& v) {
    return v.number >= -1 ? nullptr : "below -1 (-1 means no limit)";
}

const char* kw_host_list(const KwValue& v) {
    for (const std::string& w : v.words) {
        if (!is_host_name(w)) return "not a list of host names";
    }
    return nullptr;
}

const char* kw_host_name(const KwValue& v) {
    if (v.text.empty() || is_host_name(v.text)) return nullptr;
    return "not a host name";
}

const char* kw_plain_name(const KwValue& v) {
    if (v.text.empty() || is_plain_name(v.text)) return nullptr;
    return "not a name (letters, digits, '.', '_', '-')";
}

// The most members a multicluster may name (cmd/Multicluster.h).
constexpr int kMcMaxMembers = 10;

const char* kw_mcluster_list(const KwValue& v) {
    for (const std::string& w : v.words) {
        // The parsed member is thrown away; the parse itself is the test. getMCluster reads the
        // entries with the same function, so a list accepted here is one it can read.
        QwMClusterMember m;
        if (!parse_mcluster_entry(w, m)) return "not a list of cluster@host:port entries";
    }
    // The reason text and the help text of MULTICLUSTER_LIST spell the number out, so they have to
    // change along with kMcMaxMembers. An entry for this cluster itself counts towards the limit,
    // although getMCluster drops it.
    if (v.words.size() > static_cast<std::size_t>(kMcMaxMembers)) return "more than 10 member clusters";
    return nullptr;
}

const char* kw_name_list(const KwValue& v) {
    for (const std::string& w : v.words) {
        if (!is_plain_name(w)) return "not a list of names (letters, digits, '.', '_', '-')";
    }
    return nullptr;
}

const char* kw_ip_address(const KwValue& v) {
    // 16 bytes hold an IPv6 address, the larger of the two forms. inet_pton takes numeric text and
    // looks nothing up, so "localhost" is refused.
    unsigned char buf[16];
    if (inet_pton(AF_INET, v.text.c_str(), buf) == 1 || inet_pton(AF_INET6, v.text.c_str(), buf) == 1)
        return nullptr;
    return "not a numeric IPv4 or IPv6 address";
}

namespace {

// A floating resource belongs to no machine, so ALL (a machine's processors)
// means nothing for it.
const char* kw_floating_resources(const KwValue& v) {
    for (int64_t amount : v.amounts)
        if (amount == KW_RESOURCE_ALL) return "ALL is a machine's processor count; a floating resource needs an amount";
    return nullptr;
}

const char* kw_command_path(const KwValue& v) {
    // Looks at the program path alone, not at its arguments. That the path starts with '/' has
    // been settled by convert_type for Command values.
    if (v.words.empty()) return nullptr;
    if (has_nul_or_control(v.words[0])) return "the program path holds a control character";
    return nullptr;
}

const char* kw_preempt_method(const KwValue& v) {
    // A Choice may be given as a number that belongs to no name, and this is where such a number
    // is stopped. The test relies on the method codes forming one unbroken range.
    return v.number >= PREEMPT_SUSPEND && v.number <= PREEMPT_USER_HOLD ? nullptr : "not SU, VC, RM, SH or UH";
}

const char* kw_preemption_support(const KwValue& v) {
    return v.number >= 0 && v.number <= 3 ? nullptr : "not 0, 1, 2 or 3";
}

// The processor-set kinds (the codes of RSetSupportType).
const char* kw_rset_support(const KwValue& v) {
    // convert_type takes a number for a Choice without comparing it with the list, so 7 would be
    // stored if it were not refused here.
    return v.number >= 0 && v.number <= 3 ? nullptr : "not a processor-set kind (0 to 3)";
}

// At most two device names under /dev: relative, with no "." or ".."
// component and no control character.
const char* kw_idle_devices(const KwValue& v) {
    static const char* const bad = "not a device name under /dev (such as mouse or input/mice)";
    if (v.words.size() > 2) return "more than two idle devices";
    for (const std::string& w : v.words) {
        // split_words gives no empty word, so w[0] and w.back() exist. A leading '/' would leave
        // the place under /dev, and a trailing one names no device.
        if (w[0] == '/' || w.back() == '/' || has_nul_or_control(w)) return bad;
        std::size_t start = 0;
        // Walks the components between slashes. For "input/mice" (10 characters) the first runs
        // from 0 to 5 and the second from 6 to 10; start then becomes 11 and the loop ends. The
        // "<=" matters for an empty component, as in "a//b", which is found and refused instead of
        // skipped.
        while (start <= w.size()) {
            std::size_t end = w.find('/', start);
            if (end == std::string::npos) end = w.size();
            const std::string part = w.substr(start, end - start);
            if (part.empty() || part == "." || part == "..") return bad;
            start = end + 1;
        }
    }
    return nullptr;
}

}  // namespace

// ---- storing ----

namespace kw_detail {

// The overload follows from the type of the destination, and each reads the KwValue field that its
// kinds fill. A row's KwType must therefore match its member: the flags of a DebugFlags row reach
// a uint64_t and no other type. This cast has no range check because the conversion has already
// refused numbers beyond 32 bits.
void store(int32_t& dst, const KwValue& v) { dst = static_cast<int32_t>(v.number); }
void store(int64_t& dst, const KwValue& v) { dst = v.number; }
void store(uint64_t& dst, const KwValue& v) { dst = v.flags; }
void store(bool& dst, const KwValue& v) { dst = v.number != 0; }
void store(double& dst, const KwValue& v) { dst = v.real; }
void store(string& dst, const KwValue& v) { dst = string(v.text.c_str(), static_cast<int>(v.text.size())); }

void store(Vector<string>& dst, const KwValue& v) {
    // The old entries go first, so a keyword that is stored again replaces the list rather than
    // adding to it.
    dst.clear();
    for (const std::string& w : v.words) dst.insert(string(w.c_str(), static_cast<int>(w.size())));
}

void store(Vector<int>& dst, const KwValue& v) {
    dst.clear();
    for (int32_t n : v.numbers) dst.insert(n);
}

}  // namespace kw_detail

// ---- class rules ----

const char* preemptMethodName(int method) {
    // convert_preempt_rule recognises a method by comparing words with these names, so changing
    // one changes what a preempt rule accepts. preempt_methods holds the same names for the Choice
    // keywords and has to stay in step.
    switch (method) {
    case PREEMPT_SUSPEND: return "SU";
    case PREEMPT_VACATE: return "VC";
    case PREEMPT_REMOVE: return "RM";
    case PREEMPT_SYSTEM_HOLD: return "SH";
    case PREEMPT_USER_HOLD: return "UH";
    }
    return "unknown";
}

namespace {

// index null: the record is being reset; an empty value drops the class's
// rule.
void apply_preempt_rule(void* block, const KwValue& v, const char* index) {
    // block must be a pointer to ClusterValues, as QwCluster::set_defaults passes it.
    auto& rules = static_cast<ClusterValues*>(block)->preempt_rules;
    if (!index) {
        rules.clear();
        return;
    }
    if (v.words.empty()) {
        // Erasing a class that has no rule does nothing, so an empty value for an unknown class is
        // harmless.
        rules.erase(index);
        return;
    }
    PreemptClassRule rule;
    // words, numbers and methods are read with one index, which relies on convert_preempt_rule
    // filling all three for each name.
    for (std::size_t i = 0; i < v.words.size(); ++i) {
        rule.names.insert(string(v.words[i].c_str()));
        rule.types.insert(v.numbers[i]);
        rule.methods.insert(v.methods[i]);
    }
    // Replaces the class's rule as a whole. When PREEMPT_CLASS[x] is given twice, the last one
    // stands and the names of the first are not merged in.
    rules[index] = rule;
}

void apply_start_rule(void* block, const KwValue& v, const char* index) {
    // Follows the same convention as apply_preempt_rule: a null index clears the rules of all
    // classes, empty words drop the rule of one class, and anything else replaces that rule.
    auto& rules = static_cast<ClusterValues*>(block)->start_rules;
    if (!index) {
        rules.clear();
        return;
    }
    if (v.words.empty()) {
        rules.erase(index);
        return;
    }
    // "small(2) !test" becomes names small, counts 2 and excluded test. names[i] belongs to
    // counts[i]; excluded is not aligned with either.
    StartClassRule rule;
    for (std::size_t i = 0; i < v.words.size(); ++i) {
        rule.names.insert(string(v.words[i].c_str()));
        rule.counts.insert(v.numbers[i]);
    }
    for (const std::string& name : v.excluded) rule.excluded.insert(string(name.c_str()));
    rules[index] = rule;
}

// The entry with the null name ends the list for find_choice and choice_reason, here and in the
// lists below. The order of the entries is the order in which the reason text names them.
const KwChoice sec_mechanisms[] = {
    {"NONE", SEC_MECH_NONE},
    {"DCE", SEC_MECH_DCE},
    {"CSVKSEC", SEC_MECH_CSVKSEC},
    {nullptr, 0},
};

// The numbers 1 and 2 that the help text of SCHEDULER_TYPE gives for BACKFILL and API are codes of
// this list, so a changed constant has to be followed there.
const KwChoice scheduler_types[] = {
    {"HOLD_AND_DEFER", SCHEDULER_HOLD_AND_DEFER},
    {"BACKFILL", SCHEDULER_BACKFILL},
    {"API", SCHEDULER_API},
    {nullptr, 0},
};

// The names repeat those of preemptMethodName, which the preempt rules use. A method added in one
// place has to be added in the other and to the range in kw_preempt_method.
const KwChoice preempt_methods[] = {
    {"SU", PREEMPT_SUSPEND},
    {"VC", PREEMPT_VACATE},
    {"RM", PREEMPT_REMOVE},
    {"SH", PREEMPT_SYSTEM_HOLD},
    {"UH", PREEMPT_USER_HOLD},
    {nullptr, 0},
};

// A_OFF has no bit of its own; it is listed so that the word is accepted and leaves the flags at
// 0.
const KwChoice acct_flags[] = {
    {"A_OFF", 0},
    {"A_ON", ACCT_ON},
    {nullptr, 0},
};

// A kind added here also needs the range in kw_rset_support widened, which now ends at 3.
const KwChoice rset_support_types[] = {
    {"RSET_MCM_AFFINITY", RSET_SUPPORT_MCM_AFFINITY},
    {"RSET_CONSUMABLE_CPUS", RSET_SUPPORT_CONSUMABLE_CPUS},
    {"RSET_USER_DEFINED", RSET_SUPPORT_USER_DEFINED},
    {"RSET_NONE", RSET_SUPPORT_NONE},
    {nullptr, 0},
};

// These codes are ORed into one number by the FlagSet conversion, so each needs its own bit.
// Naming both resources turns both checks on; the empty default leaves none set.
const KwChoice resource_checks[] = {
    {"ConsumableCpus", RESOURCE_CHECK_CPUS},
    {"ConsumableMemory", RESOURCE_CHECK_MEMORY},
    {nullptr, 0},
};

using C = ClusterValues;
constexpr uint32_t NEG = KW_NEGOTIATOR;
constexpr uint32_t STD = KW_STARTD;
// Covers the central manager and the node daemon. The master daemon is not included and has its
// own bit, KW_MASTER, in the rows.
constexpr uint32_t DAEMONS = KW_NEGOTIATOR | KW_STARTD;

// The one table of the configuration file's keywords.
const KwRow cluster_rows[] = {
    // Hosts, files and administrators.
    {"CENTRAL_MANAGER_LIST", KwType::StringList, "", kw_host_list, KW_ALL,
     "Host names of the central manager, the one in use first.", KW_MEMBER(C, central_manager_list), nullptr},
    {"ADMIN_FILE", KwType::Path, "", kw_absolute_path, KW_ALL,
     "The administration file with the stanzas of machines, classes, users, groups and adapters; "
     "without it only the built-in \"default\" stanzas exist.",
     KW_MEMBER(C, admin_file), nullptr},
    {"CLUSTER_KEY_FILE", KwType::Path, "", kw_absolute_path, KW_ALL,
     "The cluster's key file (owned by the daemons' user, mode 0600) that authenticates daemons to each other.",
     KW_MEMBER(C, cluster_key_file), nullptr},
    {"QWRT_ADMIN", KwType::StringList, "", kw_name_list, KW_ALL,
     "User names of the cluster's administrators.", KW_MEMBER(C, administrators), nullptr},
    {"SEC_ENABLEMENT", KwType::Choice, "NONE", nullptr, KW_ALL,
     "The security mechanism: NONE (administrators are the users of QWRT_ADMIN), DCE (the members of the DCE "
     "group SEC_ADMIN_GROUP, as the DCE security service vouches for the requester's principal) or CSVKSEC "
     "(the members of the Unix group SEC_ADMIN_GROUP, the requester as the connection authenticates it).",
     KW_MEMBER(C, sec_enablement), sec_mechanisms},
    {"DCE_ENABLEMENT", KwType::Bool, "false", nullptr, KW_ALL,
     "The older switch of DCE security: when true and SEC_ENABLEMENT is not DCE, DCE security is on with "
     "the groups DCE_ADMIN_GROUP and DCE_SERVICES_GROUP.",
     KW_MEMBER(C, dce_enablement), nullptr},
    {"SEC_ADMIN_GROUP", KwType::String, "", kw_plain_name, KW_ALL,
     "The administrators' group under SEC_ENABLEMENT = DCE (a DCE group) or CSVKSEC (a Unix group).",
     KW_MEMBER(C, sec_admin_group), nullptr},
    {"SEC_SERVICES_GROUP", KwType::String, "", kw_plain_name, KW_ALL,
     "The group of the daemons' own principals under SEC_ENABLEMENT = DCE or CSVKSEC; qwctl refuses to run "
     "without it.",
     KW_MEMBER(C, sec_services_group), nullptr},
    {"DCE_ADMIN_GROUP", KwType::String, "", kw_plain_name, KW_ALL,
     "The DCE administrators' group when DCE_ENABLEMENT turns DCE security on.",
     KW_MEMBER(C, dce_admin_group), nullptr},
    {"DCE_SERVICES_GROUP", KwType::String, "", kw_plain_name, KW_ALL,
     "The DCE group of the daemons' principals when DCE_ENABLEMENT turns DCE security on.",
     KW_MEMBER(C, dce_services_group), nullptr},
    {"CLUSTER_NAME", KwType::String, "", kw_plain_name, KW_ALL,
     "This cluster's name in its multicluster; with MULTICLUSTER_LIST it makes the cluster part of one.",
     KW_MEMBER(C, cluster_name), nullptr},
    {"MULTICLUSTER_LIST", KwType::StringList, "", kw_mcluster_list, KW_ALL,
     "The other clusters of the multicluster (at most 10), each as name@host:port: the host and stream port of "
     "the scheduling daemon that takes the jobs qwmovejob moves there and the requests of -X.  The clusters share "
     "one cluster key.",
     KW_MEMBER(C, multicluster_list), nullptr},
    {"CLUSTER_METRIC", KwType::Path, "", kw_absolute_path, KW_ALL,
     "The program that chooses the cluster of a job submitted with qwsubmit -X to several clusters or any: it "
     "gets the cluster names as arguments and prints the one it chooses.  Without it the first is taken.",
     KW_MEMBER(C, cluster_metric), nullptr},
    {"LISTEN_ADDRESS", KwType::String, "127.0.0.1", kw_ip_address, DAEMONS,
     "The numeric address the daemons' network listeners bind.", KW_MEMBER(C, listen_address), nullptr},
    {"STARTD_MACHINE_NAME", KwType::String, "", kw_host_name, STD,
     "The machine name the node daemon advertises and authenticates as, instead of the host's name; "
     "with its own LISTEN_ADDRESS, ports and directories it lets several node daemons run on one host.",
     KW_MEMBER(C, startd_machine_name), nullptr},
    {"SCHEDD_MACHINE_NAME", KwType::String, "", kw_host_name, KW_ALL,
     "The machine name the scheduling daemon goes by (its jobs' identifiers begin with it) and "
     "authenticates as, instead of the host's name; with its own LISTEN_ADDRESS and directories it lets "
     "a second scheduling daemon run on one host.",
     KW_MEMBER(C, schedd_machine_name), nullptr},

    // Ports.
    {"NEGOTIATOR_STREAM_PORT", KwType::Int, "9614", kw_port, KW_ALL,
     "The central manager's stream port for requests.", KW_MEMBER(C, negotiator_stream_port), nullptr},
    {"NEGOTIATOR_COLLECTOR_PORT", KwType::Int, "9612", kw_port, DAEMONS,
     "The central manager's collector port for the node daemons' machine updates.",
     KW_MEMBER(C, negotiator_collector_port), nullptr},
    {"STARTD_STREAM_PORT", KwType::Int, "9611", kw_port, KW_ALL, "The node daemon's stream port.",
     KW_MEMBER(C, startd_stream_port), nullptr},
    {"STARTD_DGRAM_PORT", KwType::Int, "9615", kw_port, KW_ALL, "The node daemon's datagram port.",
     KW_MEMBER(C, startd_dgram_port), nullptr},
    {"SCHEDD_STREAM_PORT", KwType::Int, "9605", kw_port, KW_ALL,
     "The scheduling daemons' stream port, where the central manager sends start orders.",
     KW_MEMBER(C, schedd_stream_port), nullptr},
    {"MASTER_STREAM_PORT", KwType::Int, "9616", kw_port, DAEMONS,
     "The master daemon's stream port on each machine.", KW_MEMBER(C, master_stream_port), nullptr},

    // Directories.
    {"RELEASEDIR", KwType::Path, "", kw_absolute_path, STD,
     "The directory the system is installed in; the node daemon does not start without it.",
     KW_MEMBER(C, release_dir), nullptr},
    {"LOG", KwType::Path, "/var/qwrt/log", kw_absolute_path, KW_ALL,
     "The log directory: the daemons' logs and the active central manager's file Qwrt_CM.",
     KW_MEMBER(C, log_dir), nullptr},
    {"SPOOL", KwType::Path, "/var/qwrt/spool", kw_absolute_path, STD, "The node's spool directory.",
     KW_MEMBER(C, spool_dir), nullptr},
    {"GLOBAL_HISTORY", KwType::Path, "", kw_absolute_path, KW_COMMANDS,
     "The directory where qwacctmrg puts the merged history files, unless -d names another.",
     KW_MEMBER(C, global_history), nullptr},
    {"EXECUTE", KwType::Path, "/var/qwrt/execute", kw_absolute_path, STD,
     "The node's execute directory, where job steps keep their files.", KW_MEMBER(C, execute_dir), nullptr},
    {"COMM", KwType::Path, "/var/qwrt/comm", kw_absolute_path, DAEMONS,
     "The communication directory of the daemons' and starters' Unix-domain sockets.",
     KW_MEMBER(C, comm_dir), nullptr},

    // Logs.
    {"NEGOTIATOR_LOG", KwType::Path, "", kw_absolute_path, NEG,
     "The central manager's log file; empty: NegotiatorLog in the LOG directory.",
     KW_MEMBER(C, negotiator_log), nullptr},
    {"MAX_NEGOTIATOR_LOG", KwType::Int, "10485760", kw_positive, NEG,
     "Size in bytes at which the central manager's log is rotated.", KW_MEMBER(C, max_negotiator_log), nullptr},
    {"NEGOTIATOR_DEBUG", KwType::DebugFlags, "", nullptr, NEG,
     "Debug flags of the central manager's log besides D_ALWAYS, e.g. D_LOCKING D_FULLDEBUG.",
     KW_MEMBER(C, negotiator_debug), nullptr},
    {"TRUNC_NEGOTIATOR_LOG_ON_OPEN", KwType::Bool, "false", nullptr, NEG,
     "Whether the central manager empties its log when it opens it.",
     KW_MEMBER(C, trunc_negotiator_log_on_open), nullptr},
    {"KEPT_LOG_FILES", KwType::Int, "5", kw_positive, DAEMONS,
     "Rotated log files each daemon keeps: the newest is <log>.old, the older ones <log>.old.1 and on.",
     KW_MEMBER(C, kept_log_files), nullptr},
    {"STARTD_LOG", KwType::Path, "", kw_absolute_path, STD,
     "The node daemon's log file; empty: StartdLog in the LOG directory.", KW_MEMBER(C, startd_log), nullptr},
    {"MAX_STARTD_LOG", KwType::Int, "10485760", kw_positive, STD,
     "Size in bytes at which the node daemon's log is rotated.", KW_MEMBER(C, max_startd_log), nullptr},
    {"STARTD_DEBUG", KwType::DebugFlags, "", nullptr, STD, "Debug flags of the node daemon's log besides D_ALWAYS.",
     KW_MEMBER(C, startd_debug), nullptr},
    {"TRUNC_STARTD_LOG_ON_OPEN", KwType::Bool, "false", nullptr, STD,
     "Whether the node daemon empties its log when it opens it.", KW_MEMBER(C, trunc_startd_log_on_open),
     nullptr},
    {"STARTER_LOG", KwType::Path, "", kw_absolute_path, STD,
     "The starters' merged log file; empty: StarterLog in the LOG directory.", KW_MEMBER(C, starter_log),
     nullptr},
    {"MAX_STARTER_LOG", KwType::Int, "10485760", kw_positive, STD,
     "Size in bytes at which the starters' log is rotated.", KW_MEMBER(C, max_starter_log), nullptr},
    {"STARTER_DEBUG", KwType::DebugFlags, "", nullptr, STD, "Debug flags of the starters' log besides D_ALWAYS.",
     KW_MEMBER(C, starter_debug), nullptr},
    {"TRUNC_STARTER_LOG_ON_OPEN", KwType::Bool, "false", nullptr, STD,
     "Whether the starters' log is emptied when it is opened.", KW_MEMBER(C, trunc_starter_log_on_open),
     nullptr},

    // Central manager.
    {"NEGOTIATOR_MIN_CYCLE_DELAY", KwType::Interval, "1", nullptr, NEG,
     "Least time between the end of a dispatch cycle and the start of the next one that a request brings on.",
     KW_MEMBER(C, Min_CM_cycle_delay), nullptr},
    {"NEGOTIATOR_MAX_CYCLE_DELAY", KwType::Interval, "60", nullptr, NEG,
     "Time between the starts of two dispatch cycles when nothing asks for one; 0: a cycle runs only when asked "
     "for.",
     KW_MEMBER(C, Max_CM_cycle_delay), nullptr},
    {"MAX_TOP_DOGS", KwType::Int, "1", kw_non_negative, NEG,
     "Most blocked job steps that the backfill scheduler reserves a start time for in one cycle.",
     KW_MEMBER(C, max_top_dogs), nullptr},
    {"SCHEDULER_TYPE", KwType::Choice, "HOLD_AND_DEFER", nullptr, KW_ALL,
     "The scheduler: HOLD_AND_DEFER, BACKFILL or API (an external scheduler), or its number (1 BACKFILL, "
     "2 API, any other HOLD_AND_DEFER); a change takes effect when the "
     "central manager starts again.",
     KW_MEMBER(C, Sched_Type), scheduler_types},
    {"NEGOTIATOR_RESCAN_QUEUE", KwType::Interval, "90", nullptr, NEG,
     "How often the hold-and-defer scheduler looks at the idle queue again; below the least cycle delay: "
     "3 times that delay.",
     KW_MEMBER(C, rescan_interval), nullptr},
    {"NEGOTIATOR_PARALLEL_HOLD", KwType::Interval, "0", nullptr, NEG,
     "How long a parallel step may hold machines while it gathers the rest; below the least cycle delay "
     "(0 among them): 5 times that delay.",
     KW_MEMBER(C, parallel_hold_interval), nullptr},
    {"NEGOTIATOR_REMOVE_COMPLETED", KwType::Interval, "0", nullptr, NEG,
     "How long completed job steps and ended reservations stay known before they are removed.",
     KW_MEMBER(C, remove_completed_interval), nullptr},
    {"NEGOTIATOR_REJECT_DEFER", KwType::Interval, "120", nullptr, NEG,
     "How long a machine that rejected a job step is passed over for that step.",
     KW_MEMBER(C, reject_defer_interval), nullptr},
    {"NEGOTIATOR_LOADAVG_INCREMENT", KwType::Float, "0.5", kw_non_negative, NEG,
     "What the central manager adds to a machine's load average for each job step it starts there until the "
     "next machine update.",
     KW_MEMBER(C, loadavg_increment), nullptr},
    {"MACHINE_UPDATE_INTERVAL", KwType::Interval, "300", nullptr, NEG,
     "How often the central manager checks that every node daemon has reported; a machine silent for longer "
     "is taken down.",
     KW_MEMBER(C, machine_update_interval), nullptr},
    {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", KwType::Interval, "0", nullptr, NEG,
     "How often every job step's SYSPRIO is computed again; 0: never.", KW_MEMBER(C, sysprio_recalc_interval),
     nullptr},
    {"NEGOTIATOR_CYCLE_TIME_LIMIT", KwType::Interval, "0", nullptr, NEG,
     "Longest time one backfill cycle may take; 0: no limit.", KW_MEMBER(C, negotiator_cycle_time_limit),
     nullptr},
    {"MACHPRIO", KwType::Expression, "", nullptr, NEG,
     "Expression that orders the machines; none given: 0 - (LoadAvg).", KW_MEMBER(C, machprio), nullptr},
    {"SYSPRIO", KwType::Expression, "", nullptr, NEG,
     "Expression that gives each job step its system priority; none given: 0.", KW_MEMBER(C, sysprio),
     nullptr},
    {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", KwType::Int, "-2147483648", nullptr, NEG,
     "Job steps whose system priority is below this value are not scheduled.",
     KW_MEMBER(C, sysprio_threshold_to_ignore_step), nullptr},
    {"PREEMPTION_SUPPORT", KwType::Int, "0", kw_preemption_support, NEG,
     "0 or 1: the scheduler does not preempt; 2: it preempts; 3: it preempts and keeps the adapter windows of "
     "preempted steps.",
     KW_MEMBER(C, PmptSupType), nullptr},
    {"PREEMPT_CLASS", KwType::PreemptRule, "", nullptr, NEG,
     "PREEMPT_CLASS[class]: the classes whose job steps a step of the class may preempt, and how.",
     &apply_preempt_rule, nullptr},
    {"START_CLASS", KwType::StartRule, "", nullptr, NEG,
     "START_CLASS[class]: how many tasks of the named classes may run on a machine for a step of the class to "
     "start there.",
     &apply_start_rule, nullptr},
    {"TAKE_DOWN_REMOVED_MACHINES", KwType::Bool, "false", nullptr, NEG,
     "Whether a reconfiguration takes down the machines that left the administration file.",
     KW_MEMBER(C, take_down_removed_machines), nullptr},
    {"RGX_ENABLEMENT", KwType::Bool, "false", nullptr, DAEMONS,
     "Whether the workload manager is used; it limits the steps on one machine to 64, and the cluster enforces "
     "consumable resources on the machines that set ENFORCE_RESOURCE_USAGE (see ENFORCE_RESOURCES).",
     KW_MEMBER(C, rgx_enabled), nullptr},
    {"ENFORCE_RESOURCES", KwType::FlagSet, "", nullptr, NEG,
     "The machine resources held to what the node reports, on machines that enforce resources under "
     "RGX_ENABLEMENT: a ConsumableCpus amount above the processors is lowered to them, a ConsumableMemory "
     "amount above the real memory is lowered to it.",
     KW_MEMBER(C, enforce_resources), resource_checks},
    {"ENFORCE_TOTAL_REAL_MEMORY", KwType::Bool, "false", nullptr, NEG,
     "Whether the ConsumableMemory check of ENFORCE_RESOURCES uses a machine's total real memory (large pages "
     "included) instead of its regular real memory.",
     KW_MEMBER(C, enforce_total_real_memory), nullptr},
    {"SCHEDULE_BY_RESOURCES", KwType::StringList, "", kw_name_list, NEG,
     "The consumable resources the central manager schedules by; a job step's request for any other resource is "
     "not counted against a machine. ConsumableCpus among them makes the processors of every machine that has a "
     "ConsumableCpus resource consumable: each goes to one task of a step bound to processors. Not given: every "
     "consumable resource is scheduled by, and no machine's processors are consumable.",
     KW_MEMBER(C, schedule_by_resources), nullptr},
    {"FLOATING_RESOURCES", KwType::ResourceList, "", kw_floating_resources, NEG,
     "The cluster's floating consumable resources, each as name(amount): resources shared by the whole cluster "
     "rather than held by one machine (software licences, say). A job step's request for one of them, in its "
     "resources statement, is counted against the cluster's amount for every task it starts on a machine that "
     "has no resource of that name itself, and given back when the step ends.",
     KW_RESOURCES(C, floating_resource_names, floating_resource_amounts), nullptr},
    {"VEXMESH_SUPPORT", KwType::Bool, "false", nullptr, NEG, "Whether the central manager schedules the torus machine.",
     KW_MEMBER(C, vx_enabled), nullptr},
    {"VEXMESH_PARTITION_BOOT", KwType::Bool, "true", nullptr, NEG,
     "Whether the central manager boots the torus partitions it makes and keeps an idle booted partition for reuse "
     "by a later step; false: a new partition is only written to the control system, and idle booted partitions "
     "are freed at every scheduling pass.",
     KW_MEMBER(C, vx_partition_boot), nullptr},
    {"VEXMESH_MIN_PARTITION_SIZE", KwType::Int, "0", kw_non_negative, NEG,
     "The smallest torus partition, in c-nodes, that the central manager makes (the machine's own smallest counts "
     "when it is larger): a smaller request is raised to a small partition of 32 or 128 c-nodes while this is at "
     "most 128, and to whole base partitions when it is more.",
     KW_MEMBER(C, vx_min_partition_size), nullptr},
    {"MAX_RESERVATIONS", KwType::Int, "-1", nullptr, NEG,
     "Most advance reservations the cluster holds at once; negative: no limit.", KW_MEMBER(C, max_reservations),
     nullptr},
    {"RESERVATION_MIN_ADVANCE_TIME", KwType::Int, "0", kw_non_negative, NEG,
     "Least time in minutes between making a reservation and its start.",
     KW_MEMBER(C, reservation_min_advance_time), nullptr},
    {"RESERVATION_SETUP_TIME", KwType::Interval, "60", nullptr, NEG,
     "Seconds before its start at which a reservation begins to claim its machines.",
     KW_MEMBER(C, reservation_setup_time), nullptr},
    {"RESERVATION_PRIORITY", KwType::String, "NONE", nullptr, NEG,
     "HIGH: an administrator's reservation may claim machines that running job steps would hold past its start.",
     KW_MEMBER(C, reservation_priority), nullptr},
    {"RESERVATION_PREEMPT_INVADING_STEPS", KwType::Bool, "true", nullptr, NEG,
     "Whether a reservation that is being set up preempts the preemptable job steps that would still run on its "
     "machines at its start, and names the nonpreemptable ones in its setup mail.",
     KW_MEMBER(C, reservation_preempt_invading), nullptr},
    {"RESERVATION_PREEMPT_METHOD", KwType::Choice, "VC", kw_preempt_method, NEG,
     "How a reservation's setup preempts an invading job step: SU suspends it, VC vacates it, RM removes it, "
     "SH and UH put it on system or user hold.",
     KW_MEMBER(C, reservation_preempt_method), preempt_methods},
    {"PRINT_BTREE_INFO", KwType::String, "", nullptr, NEG,
     "true: the central manager writes its reservation and step dumps (as PRINT_BTREE_INFO_CM).",
     KW_MEMBER(C, print_btree_info), nullptr},
    {"PRINT_BTREE_INFO_CM", KwType::String, "", nullptr, NEG,
     "true: the central manager writes its reservation and step dumps (CM.QwReservation, CM.QwStep) into the "
     "log directory when it reads the configuration.",
     KW_MEMBER(C, print_btree_info_cm), nullptr},
    {"FAIR_SHARE_TOTAL_SHARES", KwType::Int, "0", kw_non_negative, KW_ALL,
     "Shares handed out by fair share; 0: fair share is off.", KW_MEMBER(C, fair_share_total_shares), nullptr},
    {"FAIR_SHARE_INTERVAL", KwType::Int, "168", kw_positive, KW_ALL,
     "Hours over which fair-share usage decays.", KW_MEMBER(C, fair_share_interval), nullptr},
    {"VM_IMAGE_ALGORITHM", KwType::String, "", nullptr, NEG,
     "free_paging_space_plus_free_real_memory: a machine's free memory and paging space together bound a "
     "step's image size; otherwise paging space alone.",
     KW_MEMBER(C, vm_image_algorithm), nullptr},

    // Master daemon and cluster control.
    {"BIN", KwType::Path, "", kw_absolute_path, KW_MASTER | KW_COMMANDS,
     "The directory of the system's programs; empty: the directory of the program that looks for another.",
     KW_MEMBER(C, bin_dir), nullptr},
    {"MASTER", KwType::Path, "", kw_absolute_path, KW_COMMANDS,
     "The master daemon's program, which qwctl starts; empty: Qwrt_master in the BIN directory.",
     KW_MEMBER(C, master_path), nullptr},
    {"NEGOTIATOR", KwType::Path, "", kw_absolute_path, KW_MASTER,
     "The central manager's program; empty: Qwrt_negotiator in the BIN directory.",
     KW_MEMBER(C, negotiator_path), nullptr},
    {"SCHEDD", KwType::Path, "", kw_absolute_path, KW_MASTER,
     "The scheduling daemon's program; empty: Qwrt_schedd in the BIN directory.", KW_MEMBER(C, schedd_path),
     nullptr},
    {"STARTD", KwType::Path, "", kw_absolute_path, KW_MASTER,
     "The node daemon's program; empty: Qwrt_startd in the BIN directory.", KW_MEMBER(C, startd_path), nullptr},
    {"MASTER_LOG", KwType::Path, "", kw_absolute_path, KW_MASTER,
     "The master daemon's log file; empty: MasterLog in the LOG directory.", KW_MEMBER(C, master_log), nullptr},
    {"MASTER_DEBUG", KwType::DebugFlags, "", nullptr, KW_MASTER,
     "Debug flags of the master daemon's log besides D_ALWAYS.", KW_MEMBER(C, master_debug), nullptr},
    {"RESTARTS_PER_HOUR", KwType::Int, "12", kw_non_negative, KW_MASTER,
     "Most times within an hour that the master daemon restarts one daemon that died; one more death and the "
     "daemon stays down.",
     KW_MEMBER(C, restarts_per_hour), nullptr},
    {"MASTER_RESTART_DELAY", KwType::Interval, "10", nullptr, KW_MASTER,
     "Seconds before the first restart of a daemon that died; each further restart within the hour waits twice "
     "as long, at most 300 seconds.",
     KW_MEMBER(C, restart_delay), nullptr},
    {"MASTER_STOP_GRACE", KwType::Interval, "60", nullptr, KW_MASTER,
     "Seconds the master daemon gives a daemon it stops between SIGTERM and SIGKILL.",
     KW_MEMBER(C, master_stop_grace), nullptr},
    {"QW_RSH_COMMAND", KwType::String, "default", nullptr, KW_COMMANDS,
     "The remote shell through which qwctl reaches other machines, run with the machine, -n and the command "
     "words as rsh and ssh take them (for instance /usr/bin/ssh); default: /usr/bin/rsh. A remote shell that "
     "cannot be run, or that fails, makes qwctl say so and end with 1.",
     KW_MEMBER(C, rsh_command), nullptr},
    {"MACHINE_LIST_CHECK", KwType::Bool, "false", nullptr, KW_COMMANDS,
     "Whether qwctl starts the system only on machines that have a machine stanza.",
     KW_MEMBER(C, machine_list_check), nullptr},

    // Node daemon.
    {"STARTER", KwType::Path, "", kw_absolute_path, STD,
     "The starter program; the node daemon does not start without it.", KW_MEMBER(C, starter_path), nullptr},
    {"STARTER_KILL_GRACE", KwType::Int, "10", kw_non_negative, STD,
     "Seconds a cancelled or vacated step's processes have between SIGTERM and SIGKILL.",
     KW_MEMBER(C, starter_kill_grace), nullptr},
    {"JOB_PROLOG", KwType::Path, "", kw_absolute_path, STD, "Program run before each job step; empty: none.",
     KW_MEMBER(C, job_prolog), nullptr},
    {"JOB_EPILOG", KwType::Path, "", kw_absolute_path, STD, "Program run after each job step; empty: none.",
     KW_MEMBER(C, job_epilog), nullptr},
    {"POLLING_FREQUENCY", KwType::Interval, "5", nullptr, STD,
     "How often the node daemon measures its machine; 0: 5 seconds.", KW_MEMBER(C, polling_frequency), nullptr},
    {"POLLS_PER_UPDATE", KwType::Int, "24", kw_non_negative, STD,
     "Polls between two machine updates to the central manager; the first poll always sends one.",
     KW_MEMBER(C, polls_per_update), nullptr},
    {"JOB_ACCT_Q_POLICY", KwType::Interval, "300", nullptr, STD,
     "How often running job steps' accounting is collected; 0: 300 seconds.", KW_MEMBER(C, job_acct_q_policy),
     nullptr},
    {"JOB_LIMIT_POLICY", KwType::Interval, "0", nullptr, STD,
     "How often job steps' limits are checked; 0: the polling frequency times POLLS_PER_UPDATE.",
     KW_MEMBER(C, job_limit_policy), nullptr},
    {"ACCT", KwType::FlagSet, "A_OFF", nullptr, STD, "Job accounting: A_ON collects it, A_OFF does not.",
     KW_MEMBER(C, acct_flags), acct_flags},
    {"ACTION_ON_SWITCH_TABLE_ERROR", KwType::Command, "", kw_command_path, STD,
     "Program (with arguments) run when a switch table cannot be loaded; empty: none.",
     KW_MEMBER(C, action_on_switch_table_error), nullptr},
    {"DRAIN_ON_SWITCH_TABLE_ERROR", KwType::Bool, "true", nullptr, STD,
     "Whether a node whose switch table cannot be unloaded drains itself.",
     KW_MEMBER(C, drain_on_switch_table_error), nullptr},
    {"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", KwType::Bool, "false", nullptr, STD,
     "Whether a node drained by a switch-table error drains only while a switch adapter has bad windows, and "
     "resumes by itself once its adapters have recovered.",
     KW_MEMBER(C, resume_on_switch_table_error_clear), nullptr},
    {"PROCESS_TRACKING", KwType::Bool, "false", nullptr, STD,
     "Whether job steps' processes are tracked through the kernel module.", KW_MEMBER(C, process_tracking),
     nullptr},
    {"PROCESS_TRACKING_EXTENSION", KwType::Path, "", kw_absolute_path, STD,
     "The directory holding the process-tracking kernel module proctrk.ko.",
     KW_MEMBER(C, process_tracking_extension), nullptr},
    {"MAIL", KwType::Path, "/usr/bin/mail", kw_absolute_path, DAEMONS,
     "The mail program the daemons send their mails to administrators and owners with, as PROGRAM -s SUBJECT "
     "USER...; "
     "the mail's text comes on its standard input.",
     KW_MEMBER(C, mail_program), nullptr},
    {"CPU_AFFINITY", KwType::String, "", nullptr, STD,
     "PHYSICAL or LOGICAL: bind job steps' tasks to physical cores or to logical processors; otherwise no "
     "binding.",
     KW_MEMBER(C, cpu_affinity), nullptr},
    {"START", KwType::Expression, "1", nullptr, STD, "Expression: whether the machine takes a job step.",
     KW_MEMBER(C, start_expr), nullptr},
    {"SUSPEND", KwType::Expression, "0", nullptr, STD, "Expression: whether running job steps are suspended.",
     KW_MEMBER(C, suspend_expr), nullptr},
    {"CONTINUE", KwType::Expression, "1", nullptr, STD, "Expression: whether suspended job steps continue.",
     KW_MEMBER(C, continue_expr), nullptr},
    {"VACATE", KwType::Expression, "0", nullptr, STD, "Expression: whether suspended job steps are vacated.",
     KW_MEMBER(C, vacate_expr), nullptr},
    {"KILL", KwType::Expression, "0", nullptr, STD, "Expression: whether vacating job steps are killed.",
     KW_MEMBER(C, kill_expr), nullptr},
    {"CENTRAL_MANAGER_TIMEOUT", KwType::Interval, "300", nullptr, STD,
     "Seconds without an answer from the central manager after which the node daemon tells the master daemon.",
     KW_MEMBER(C, cm_timeout), nullptr},
    {"CKPTGRID_ENABLEMENT", KwType::Bool, "false", nullptr, KW_STARTD | KW_COMMANDS,
     "Whether job steps may be checkpointed.", KW_MEMBER(C, ckptgrid_enablement), nullptr},
    {"CKPTGRID_PHYSNET", KwType::String, "", nullptr, KW_NEGOTIATOR,
     "The physical network recorded for the parallel launcher of a checkpoint-grid step whose launcher machine's "
     "primary adapter has no name or no network; empty: none.",
     KW_MEMBER(C, ckptgrid_physnet), nullptr},
    {"MIN_CKPT_INTERVAL", KwType::Interval, "900", nullptr, STD,
     "Seconds before the first checkpoint of a job step with checkpoint = interval; each later interval is "
     "twice the one before, up to MAX_CKPT_INTERVAL.",
     KW_MEMBER(C, min_ckpt_interval), nullptr},
    {"MAX_CKPT_INTERVAL", KwType::Interval, "7200", nullptr, STD,
     "The longest interval between checkpoints of a job step with checkpoint = interval, in seconds.",
     KW_MEMBER(C, max_ckpt_interval), nullptr},
    {"CUSTOM_METRIC_COMMAND", KwType::Command, "", kw_command_path, STD,
     "Program (with arguments) whose exit status, 0 to 255, the node advertises as its custom metric at every "
     "machine update; empty: none (the metric is 1).",
     KW_MEMBER(C, custom_metric_command), nullptr},
    {"IDLE_DEVICES", KwType::StringList, "", kw_idle_devices, STD,
     "Up to two devices under /dev (such as mouse or input/mice) whose use counts as keyboard activity for the "
     "machine's keyboard idle time, besides the users' terminals.",
     KW_MEMBER(C, idle_devices), nullptr},
    {"RSET_SUPPORT", KwType::Choice, "RSET_MCM_AFFINITY", kw_rset_support, STD,
     "The processor sets the machine offers job steps, or its number 0 to 3; with RSET_MCM_AFFINITY or "
     "RSET_CONSUMABLE_CPUS the node counts its available processors itself (and with RSET_MCM_AFFINITY also "
     "its modules and cores), otherwise it advertises the online processor count.",
     KW_MEMBER(C, rset_support), rset_support_types},
    {"ENFORCE_RESOURCE_USAGE", KwType::Bool, "false", nullptr, STD,
     "Whether this machine enforces job steps' consumable resources; it does so only when RGX_ENABLEMENT is "
     "on as well.",
     KW_MEMBER(C, enforce_resource_usage), nullptr},
};

// The count comes from the size of the array, so a new row needs no number changed here. Unlike
// the choice lists, the rows have no end marker.
const KwTable cluster_table = {cluster_rows, static_cast<int>(sizeof cluster_rows / sizeof cluster_rows[0])};

}  // namespace

// ---- the cluster record ----

QwCluster::QwCluster() {
    // Once the name is set, the defaults fill the record, so an object is complete before a
    // keyword has been read: a cluster without any configuration text has port 9614 for the
    // central manager's requests and "/var/qwrt/log" as its log directory.
    name_ = "cluster";
    set_defaults();
}

QwCluster::~QwCluster() {}

// The table is a constant of the program, so the reference stays valid without a cluster object.
const KwTable& QwCluster::keywords() { return cluster_table; }

// The cast has to happen before the pointer becomes a void pointer: the apply functions cast back
// to ClusterValues, and that base may lie at another address than the QwCluster object. Called on
// a record in use, this also clears its preempt and start rules.
void QwCluster::set_defaults() { kw_apply_defaults(cluster_table, static_cast<ClusterValues*>(this)); }

// Null means that the class has no rule. The pointer leads into this record, so it must not be
// kept across set_defaults or the removal of the class's rule.
const PreemptClassRule* QwCluster::getPreemptclass(const string& class_name) const {
    auto it = preempt_rules.find(class_name.chars());
    return it == preempt_rules.end() ? nullptr : &it->second;
}

// The pointer has the same limits as that of getPreemptclass: it belongs to the record and ends
// with the rule or the record.
const StartClassRule* QwCluster::getCMStartclass(const string& class_name) const {
    auto it = start_rules.find(class_name.chars());
    return it == start_rules.end() ? nullptr : &it->second;
}

namespace {

string log_file(const string& configured, const string& log_dir, const char* file) {
    // A configured path is taken whole, without the log directory in front. Otherwise the file
    // name is joined to the directory: with LOG at its default, the node daemon gets
    // "/var/qwrt/log/StartdLog".
    if (!configured.empty()) return configured;
    string path = log_dir;
    path += "/";
    path += file;
    return path;
}

}  // namespace

string QwCluster::negotiator_log_file() const { return log_file(negotiator_log, log_dir, "NegotiatorLog"); }
string QwCluster::startd_log_file() const { return log_file(startd_log, log_dir, "StartdLog"); }
string QwCluster::starter_log_file() const { return log_file(starter_log, log_dir, "StarterLog"); }
string QwCluster::master_log_file() const { return log_file(master_log, log_dir, "MasterLog"); }

string QwCluster::program_path(const string& configured, const char* program, const string& fallback_dir) const {
    // Three steps decide the path: the program's own keyword, then BIN, then the caller's fallback
    // directory. The first that is not empty wins, and nothing checks that the program exists.
    if (!configured.empty()) return configured;
    string dir = bin_dir.empty() ? fallback_dir : bin_dir;
    // With neither directory known the path becomes relative, such as "./Qwrt_startd". Without
    // this line it would be "/Qwrt_startd", in the root directory.
    if (dir.empty()) dir = ".";
    return dir + "/" + program;
}

int parse_mcluster_entry(const std::string& entry, QwMClusterMember& out) {
    // The first '@' and the last ':' are the cuts, so a numeric IPv6 host keeps its own colons:
    // "east@fe80::1:9605" has the host "fe80::1" and the port "9605".
    const std::size_t at = entry.find('@');
    const std::size_t colon = entry.rfind(':');
    // Refuses an empty name, host or port before anything is cut out. colon < at + 2 means that no
    // character lies between '@' and ':'; npos for at is ruled out first, so the addition cannot
    // wrap round.
    if (at == std::string::npos || at == 0 || colon == std::string::npos || colon < at + 2 ||
        colon + 1 >= entry.size())
        return 0;
    // In "east@node1:9605" at is 4 and colon 10: the host starts at 5 and has 10 - 4 - 1 = 5
    // characters, and the port starts at 11.
    const std::string name = entry.substr(0, at), host = entry.substr(at + 1, colon - at - 1),
                      port = entry.substr(colon + 1);
    // Five digits bound the number to 99999, so the sum below cannot overflow a long. Leading
    // zeros count towards the five.
    if (!is_plain_name(name) || !is_host_name(host) || port.size() > 5) return 0;
    long n = 0;
    for (char ch : port) {
        if (ch < '0' || ch > '9') return 0;
        n = n * 10 + (ch - '0');
    }
    if (n < 1 || n > 65535) return 0;
    // out is filled after the last test, so a refused entry leaves it as it was.
    out.name = string(name.c_str());
    out.schedd_host = string(host.c_str());
    out.schedd_port = static_cast<int32_t>(n);
    return 1;
}

// The name must match exactly as the string comparison sees it; null means that no member has it.
// The pointer leads into members and is invalid once that list changes or the object is gone.
const QwMClusterMember* QwMCluster::member(const string& cluster) const {
    for (const QwMClusterMember& m : members)
        if (m.name == cluster) return &m;
    return nullptr;
}

// Builds a new object at each call, and the caller has to delete it. Null means that the cluster
// is not part of a multicluster. The result is a copy, so later changes to the record do not show
// in it.
QwMCluster* QwCluster::getMCluster() const {
    if (!multicluster()) return nullptr;
    QwMCluster* mc = new QwMCluster;
    mc->name = cluster_name;
    for (int i = 0; i < multicluster_list.size(); ++i) {
        QwMClusterMember m;
        // The cluster's own entry is left out, so a list that includes it yields the other
        // clusters alone. An entry that does not parse is skipped without a message;
        // kw_mcluster_list has already refused such entries in text that came through kw_convert.
        if (parse_mcluster_entry(multicluster_list[i].chars(), m) && !(m.name == cluster_name))
            mc->members.push_back(m);
    }
    return mc;
}

string QwCluster::central_manager() const {
    // The first host of the list is the one in use. An empty list gives an empty string, so a
    // caller has to test for that before it connects.
    return central_manager_list.size() > 0 ? central_manager_list[0] : string();
}
